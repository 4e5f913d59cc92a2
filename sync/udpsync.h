#pragma once
// UDP transport of the synchronisation (synprot 1 and 2): a worker keeps the registered
// mappings with the line values last taken over and sends one 15-byte datagram to the
// device's command port when they really change.
//
//   sp_udp        TSerialSynThread_UDP: requests mark an entry due; one worker thread sends,
//                 each entry through its own TSynFastUDP, with syn_udpsynsleep between commands.
//                 The thread sleeps on a condition variable until a request or the end comes.
//   sp_udpdirect  TSerialSynThread_UDP_Direct: the requester's thread sends at once through one
//                 shared sender. syn_udpsynsleep is kept as the least gap before the next
//                 command, so a single request does not hold its caller for the pause.
//
// Both resend the current values when a client connection is made (SynOnConnect): the device
// may have been restarted. Stopping a mapping clears its entry in both, so a restarted
// mapping sends its first setting again.
//
// Threads: SynRegisterPort / SynUnregisterPort / SynRequestUDP from any thread; the worker is
// created and freed on the main thread at start and end, while no mapping runs. Outcomes stay
// inside the worker: a requester always sees success.

#include "core/types.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace zelk {

// Sends command datagrams from a socket of its own (port chosen by the system). Not
// synchronised: its owner's lock guards it.
class TSynFastUDP {
public:
    TSynFastUDP();   // reads Syn_WaiteExecResult, Syn_CmdReadTimeout, Syn_CmdTimeout
    ~TSynFastUDP();
    TSynFastUDP(const TSynFastUDP&) = delete;
    TSynFastUDP& operator=(const TSynFastUDP&) = delete;

    // Sends the command for the values of `info` to PeerIP:SynCmdPort. False when a value has
    // no index entry: info.State becomes 120 and nothing is sent. A send error gives
    // ExecResult 1 in LastCmd() and still counts as sent.
    bool SendCommand(TVSPInfo& info);
    const TExecCmdInfo& LastCmd() const { return cmd_; }

    static constexpr int kReplyWaitMs = 10;

private:
    int sock_ = -1;
    TExecCmdInfo cmd_;
    QByteArray packet_;
    bool waitReply_ = false;
    int readTimeoutMs_ = 50;
    int cmdTimeoutMs_ = 500;  // kept for the settings' sake: UDP has no connect phase
};

// Registered mappings by exact SerialName, each with its entry.
template <class Entry>
class SynPortRegistry {
public:
    // False when the name is registered already (the old entry and its values stay).
    bool Add(const QString& name) { return entries_.try_emplace(name, std::make_unique<Entry>()).second; }
    void Remove(const QString& name) { entries_.erase(name); }
    Entry* Find(const QString& name) {
        auto it = entries_.find(name);
        return it == entries_.end() ? nullptr : it->second.get();
    }
    std::map<QString, std::unique_ptr<Entry>>& Entries() { return entries_; }
    void Clear() { entries_.clear(); }

private:
    std::map<QString, std::unique_ptr<Entry>> entries_;
};

// True when a request differs from the stored values in what the device port takes.
bool SynLineChanged(const TVSPInfo& stored, const TVSPInfo& request);

class TSynUDPWorker {
public:
    virtual ~TSynUDPWorker() = default;
    virtual void Register(const QString& name) = 0;
    virtual void Unregister(const QString& name) = 0;
    virtual void Request(const TVSPInfo& info) = 0;
};

// What both workers share: the registry under one lock.
template <class Entry>
class TSynRegistryWorker : public TSynUDPWorker {
public:
    void Register(const QString& name) override {
        std::lock_guard lock(mu_);
        registry_.Add(name);
    }
    void Unregister(const QString& name) override {
        std::lock_guard lock(mu_);
        registry_.Remove(name);
    }

protected:
    // Under mu_: the entry that takes over `info`, or null when it is not registered or
    // nothing changed (a new connection always counts as a change). The entry holds `info`.
    Entry* TakeOver(const TVSPInfo& info) {
        Entry* e = registry_.Find(info.SerialName);
        if (!e || (!info.SynOnConnect && !SynLineChanged(e->VSPInfo, info))) return nullptr;
        e->VSPInfo = info;
        return e;
    }
    std::mutex mu_;
    SynPortRegistry<Entry> registry_;
};

struct TSynVSPInfoClass {
    TVSPInfo VSPInfo;                        // all zero until the first request
    std::shared_ptr<TSynFastUDP> FastUDP;    // made at the first send; kept alive while sending
    bool Pending = false;
    bool NoIndex = false;  // the stored values have no index entry: wait for new values
    uint64_t Seq = 0;      // counts requests, so a send of older values does not clear Pending
};

class TSerialSynThread_UDP : public TSynRegistryWorker<TSynVSPInfoClass> {
public:
    TSerialSynThread_UDP();   // reads syn_udpsynsleep and starts the thread
    ~TSerialSynThread_UDP() override;  // tells the thread to stop, joins, frees every entry
    void Request(const TVSPInfo& info) override;

private:
    void Run();
    QString NextDue();  // under mu_; a null text when no entry is due

    std::condition_variable wake_;
    QString lastServed_;
    bool stop_ = false;
    int sleepMs_ = 50;
    std::thread thread_;
};

struct TSyn_UDPD_VSPInfoClass {
    TVSPInfo VSPInfo;
    bool Due = false;   // changed within the pause after a send: goes out when it ends
};

// mu_ is held for a whole send, so requests of several threads go out one by one. A request
// within `syn_udpsynsleep` of the last send does not make its thread wait: the port's latest
// values go out when the pause ends, from a short-lived thread that ends when nothing is due.
// So a burst of changes costs its requesters nothing and the device gets the last values.
class TSerialSynThread_UDP_Direct : public TSynRegistryWorker<TSyn_UDPD_VSPInfoClass> {
public:
    TSerialSynThread_UDP_Direct();  // reads syn_udpsynsleep
    ~TSerialSynThread_UDP_Direct() override;  // drops what is due, joins the late sender
    void Request(const TVSPInfo& info) override;

private:
    void Send(TSyn_UDPD_VSPInfoClass& e);  // under mu_
    void SendLate();

    TSynFastUDP client_;
    int sleepMs_ = 50;
    std::chrono::steady_clock::time_point nextSend_{};
    std::condition_variable stopCv_;
    bool stop_ = false;
    bool lateRunning_ = false;   // under mu_
    QString lastLate_;           // the entry the late sender served last
    std::thread late_;
};

// The worker of the start-up synprot (1 or 2; other values: none). Main thread.
void SynCreateWorker(int synprot);
void SynFreeWorker();

// Register a started mapping (only when SynRemoteDev was on at start, a worker exists and the
// record has a name, an address and a mode); unregister by name; hand over a request. Requests
// for names not registered are dropped.
void SynRegisterPort(const TVSPInfo& info);
void SynUnregisterPort(const TVSPInfo& info);
void SynRequestUDP(const TVSPInfo& info);

}  // namespace zelk
