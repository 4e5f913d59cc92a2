#pragma once
// Server mode: every virtual port listens on its own address and port, and serial servers
// connect to it. What a program writes to the port goes to every connected client; what any
// client sends is written to the port.
//
// Threads per port: the serial-to-network thread (TSlaveTransClass_SepsServer), running while
// the mapping is started; the network worker (TSlaveNetSide), running only while at least
// one client is connected, reading every client of the port in turn, so that the blocks of
// several clients reach the port one whole block after the other. Connections are accepted
// for all ports by one thread (TAcceptHub). The main thread creates, starts, stops and frees.
//
// Listener: bound by Listen (BuildVSP), kept through stop and start, closed with its clients
// when the object is freed.

#include "transport/basetrans.h"
#include "transport/portside.h"
#include "transport/slavepeers.h"

#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace zelk {

class TBaseSlaveTransClass : public TBaseMainTransClass {
    Q_OBJECT
public:
    explicit TBaseSlaveTransClass(QObject* parent = nullptr) : TBaseMainTransClass(parent) {}
    // Kept for callers of the server base; this mode has a listener per port instead.
    bool ActiveListen() const { return false; }
    QObject* IdTCPServer() const { return nullptr; }
};

class TBaseTransClass_Slave_Seps : public TBaseTransClass {};

class TSlaveTransClass_Seps;

// The values the port's threads run with: copied on the main thread at each start.
struct TSlaveSettings {
    int stnWait = 10, ntsWait = 10, frameGap = 1, timeout = 500;
    bool frameMode = false;   // STNbufferMode 1: collect a burst into one send
};

// Network to port, for every client of one port.
class TSlaveNetSide final : public TBaseTransClass {
public:
    TSlaveNetSide(TSlaveTransClass_Seps* owner, TSlavePeers& peers);

protected:
    void Execute() override;

private:
    // Reads one block from `peer` and hands it to the port; false when the client is gone.
    bool ReadPeer(const TSlavePeerPtr& peer);

    TSlaveTransClass_Seps* owner_;
    TSlavePeers& peers_;
    TPortSide port_;
    std::vector<char> buf_;
};

class TSlaveTransClass_SepsServer final : public TBaseTransClass_Slave_Seps {
public:
    explicit TSlaveTransClass_SepsServer(TSlaveTransClass_Seps* owner);
    ~TSlaveTransClass_SepsServer() override;

    void InitTrans() override;
    int NTSWait = 10;

    // Binds the listener (an active one is closed first, with its clients). False, with the
    // reason in `why`, when it cannot listen; the listener is then inactive.
    bool Listen(const QString& address, int port, QString* why = nullptr);
    bool Listening() const { return listenSock_ >= 0; }
    void CloseListener();
    void DisconnectAll() { peers_.DropAll(); }
    size_t ClientCount() const { return peers_.Count(); }

    TSlaveSettings Cfg;   // written while the threads of the port rest
    TSlaveNetSide& NetSide() { return *net_; }

    // Main thread: holds the network worker at a safe point (stop of the mapping), and lets
    // it go on (or start, when clients came meanwhile).
    bool PauseNetSide();
    void ResumeNetSide();
    void EndNetSide();

protected:
    void Execute() override;

private:
    void PeerArrived(int sock);
    void SendToAll(const char* data, int n);

    TSlaveTransClass_Seps* owner_;
    TPortSide port_;
    TSlavePeers peers_;
    std::unique_ptr<TSlaveNetSide> net_;
    std::mutex netMu_;           // starts, pauses and ends of the network worker
    bool netPaused_ = false;     // under netMu_
    bool netStartDue_ = false;   // under netMu_: a client came while it was paused
    std::atomic<int> listenSock_{-1};   // written by the main thread
    uint64_t hubId_ = 0;                // main thread
    // Keep-alive of accepted clients, copied when the listener starts (read by the hub).
    bool keepAlive_ = true;
    int keepAliveTime_ = 2000, keepAliveInterval_ = 1000;
    std::vector<char> buf_;
};

// The transfer object of a server-mode port.
class TSlaveTransClass_Seps : public TBaseSlaveTransClass {
    Q_OBJECT
public:
    explicit TSlaveTransClass_Seps(QObject* parent = nullptr);
    ~TSlaveTransClass_Seps() override;

    QString ListIP;   // the listening address, set when the mapping starts
    TTCPIPEvent OnTCPIPEvent;
    TSerialEvent OnSerialEvent;

    bool Listen(const TVSPInfo& info, QString* why = nullptr);
    TSlaveTransClass_SepsServer& Server() { return *server_; }

    QString ReadTCPIPName() override;
    bool StartMapping(TVSPInfo& info, bool raiseOnError) override;
    bool StopMapping(bool terminate) override;
    bool SetTrackHooks(TTrackDataEvent recv, TTrackDataEvent send) override;
    bool ClearTrackHooks() override;
    int64_t NetOutBytes() const override { return server_->NetOutBytes; }
    int64_t SerialInBytes() const override { return server_->SerialInBytes; }
    int64_t NetInBytes() const override { return server_->NetSide().NetInBytes; }
    int64_t SerialOutBytes() const override { return server_->NetSide().SerialOutBytes; }

protected:
    void WakeWorkers() override;

private:
    std::unique_ptr<TSlaveTransClass_SepsServer> server_;
};

}  // namespace zelk
