#pragma once
// UDP mode: each port exchanges datagrams. What a program writes leaves as datagrams (one read
// of the port, at most 16384 bytes, per datagram) from the port's own receive endpoint to its
// send endpoint; datagrams that arrive on the receive endpoint are written to the port whole,
// in arrival order.
//
// Threads per port: the serial-to-network thread (TUDPTransClass_STN) and the delivery thread
// (TUDPTransClass_NTS), which writes what the shared server's receive thread queued for the
// port, so that a program that reads slowly holds up only its own port. Both rest without
// timers while idle.

#include "transport/basetrans.h"
#include "transport/portside.h"

#include <QByteArray>
#include <deque>
#include <mutex>

namespace zelk {

class TUDPServer;

class TBaseUDPTransClass : public TBaseMainTransClass {
    Q_OBJECT
public:
    explicit TBaseUDPTransClass(QObject* parent = nullptr) : TBaseMainTransClass(parent) {}
    // Kept for callers of the base; the shared server belongs to the manager in this mode.
    bool ActiveListen() const { return false; }
    TUDPServer* IdTCPServer() const { return nullptr; }
};

class TBaseTransClass_UDP : public TBaseTransClass {};

class TUDPTransClass;

// Datagrams received for one port, waiting for its delivery thread, and who may write to the
// port now. While nothing waits and the delivery thread is idle, the receive thread writes a
// datagram to the port itself (one thread hand-over less per datagram); the port's delivery
// state then belongs to whichever thread holds the inbox's turn.
class TUDPInbox {
public:
    // Upper bound of what waits; a datagram beyond it is dropped (UDP has no way to hold the
    // sender back).
    static constexpr size_t kMaxBytes = 4u << 20;
    // What one waiting datagram costs beyond its bytes (its entry and buffer header): a flood
    // of tiny datagrams is bounded too.
    static constexpr size_t kEntryCost = 64;
    struct Datagram {
        QByteArray data;
        uint64_t session = 0;   // the program's session when it arrived
    };
    bool Push(Datagram d);
    bool Pop(Datagram& d);
    uint64_t Dropped() const;

    // Receive thread: the turn for a direct write; false while datagrams wait, the delivery
    // thread has the turn, or direct writes are off.
    bool BeginDirect();
    void EndDirect();
    // Delivery thread: the turn; false while the receive thread writes directly.
    bool BeginWork();
    void EndWork();
    // Off: waits until a direct write under way has ended (the mapping stops). Starts off.
    void SetDirect(bool on);

private:
    enum class Turn { none, direct, worker };
    mutable std::mutex mu_;
    std::condition_variable turnFree_;
    std::deque<Datagram> queue_;
    size_t bytes_ = 0;
    uint64_t dropped_ = 0;
    Turn turn_ = Turn::none;
    bool direct_ = false;
};

class TUDPTransClass_STN final : public TBaseTransClass_UDP {
public:
    explicit TUDPTransClass_STN(TUDPTransClass* owner);
    TUDPNetworkinfo Net;   // set once, before the first start
    int NTSWait = 10;
    int SendWaitMs = 500;  // written while the thread rests

protected:
    void Execute() override;

private:
    TPortSide port_;
    std::vector<char> buf_;
};

class TUDPTransClass_NTS final : public TBaseTransClass {
public:
    TUDPTransClass_NTS(TUDPTransClass* owner, TUDPInbox& inbox);

protected:
    void Execute() override;

private:
    friend class TUDPTransClass;
    TUDPInbox& inbox_;
    TPortSide port_;   // used by the holder of the inbox's turn only
};

class TUDPTransClass : public TBaseUDPTransClass {
    Q_OBJECT
public:
    explicit TUDPTransClass(QObject* parent = nullptr);
    ~TUDPTransClass() override;

    QString ListIP;   // the receive address, set when the mapping starts
    TTCPIPEvent OnTCPIPEvent;
    TSerialEvent OnSerialEvent;

    QString UDPSendName() const;
    // Before the first start: the endpoints and the shared server. The port then takes the
    // datagrams of its receive endpoint.
    void SetUDPNetworkInfo(const TUDPNetworkinfo& info);
    // Receive thread of the server: one whole datagram for this port.
    void Receive(const char* data, int n);

    QString ReadTCPIPName() override;
    void DispatchTCPIPEvent(void* sender, TTCPIPEventType type, const TEventData& data, bool& terminate) override;
    void DispatchSerialEvent(void* sender, TSerialEventType type, const TEventData& data, bool& terminate) override;
    bool StartMapping(TVSPInfo& info, bool raiseOnError) override;
    bool StopMapping(bool terminate) override;
    bool SetTrackHooks(TTrackDataEvent recv, TTrackDataEvent send) override;
    bool ClearTrackHooks() override;
    int64_t NetOutBytes() const override { return stn_->NetOutBytes; }
    int64_t SerialInBytes() const override { return stn_->SerialInBytes; }
    int64_t NetInBytes() const override { return nts_->NetInBytes; }
    int64_t SerialOutBytes() const override { return nts_->SerialOutBytes; }
    TUDPTransClass_STN& Stn() { return *stn_; }

protected:
    void WakeWorkers() override;

private:
    TUDPNetworkinfo net_;
    TUDPInbox inbox_;
    std::unique_ptr<TUDPTransClass_STN> stn_;
    std::unique_ptr<TUDPTransClass_NTS> nts_;
};

}  // namespace zelk
