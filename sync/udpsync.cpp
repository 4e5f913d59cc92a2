/*
 * Carries changed serial line values to devices as UDP datagrams, through one worker held in a
 * global pointer. A request goes to the current worker, which stores its values in the port's
 * registered entry under mu_, or drops it if the port is unknown or nothing changed. The threaded
 * worker marks the entry and sends from its own loop with the lock released; the direct worker
 * sends in the caller's thread, or leaves the entry to a short-lived thread during the pause after
 * a send. Values that arrive before an entry is sent replace the older ones.
 */
#include "sync/udpsync.h"

#include "core/globals.h"
#include "core/settings.h"
#include "net/sockets.h"
#include "sync/syncodec.h"
#include "sync/synexec.h"

#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <utility>

namespace zelk {

// ---------------------------------------------------------------------------
// Sender

TSynFastUDP::TSynFastUDP()
    : waitReply_(GlobalBool("Syn_WaiteExecResult")),
      readTimeoutMs_(GlobalInt("Syn_CmdReadTimeout")),
      cmdTimeoutMs_(GlobalInt("Syn_CmdTimeout")) {}

TSynFastUDP::~TSynFastUDP() { SockClose(sock_); }

bool TSynFastUDP::SendCommand(TVSPInfo& info) {
    TLineIndices idx;
    if (!LookupLineIndices(info.BaudRate, info.Parity, info.DataBits, info.StopBits, idx)) {
        info.State = vs_notsupportline;
        return false;
    }
    cmd_ = MakeSynCmd(info, idx);
    packet_ = EncodeSynUDPPacket(MakeSynUDPPacket(cmd_));
    // Failure is assumed first, so the early returns below and a failed send leave 1; only a
    // complete send clears it.
    cmd_.ExecResult = 1;
    const uint32_t addr = ResolveHostAddr(cmd_.RemoteIP);
    if (addr == 0 || cmd_.CmdPort < 1 || cmd_.CmdPort > 65535) return true;
    if (sock_ < 0 && !SockCreate(sock_, SOCK_DGRAM, 0).ok) return true;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(cmd_.CmdPort));
    to.sin_addr.s_addr = addr;
    // An earlier datagram's "port unreachable" is reported on a later call: it says nothing
    // about this one, so the send is made once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ssize_t r;
        do {
            r = ::sendto(sock_, packet_.constData(), static_cast<size_t>(packet_.size()), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to);
        } while (r < 0 && errno == EINTR);
        if (r == packet_.size()) {
            cmd_.ExecResult = 0;
            break;
        }
        // Only ECONNREFUSED earns the second attempt; a short send or another error is final.
        if (r >= 0 || errno != ECONNREFUSED) break;
    }
    // A reply is waited for at most 10 ms and taken off the socket; it does not alter ExecResult.
    if (cmd_.ExecResult == 0 && waitReply_ && SockWaitReadable(sock_, kReplyWaitMs)) {
        char buf[512];
        [[maybe_unused]] const ssize_t n = ::recv(sock_, buf, sizeof buf, MSG_DONTWAIT);  // content not used
    }
    return true;
}

// Only these five fields count. A request that differs in anything else is dropped by TakeOver
// unless SynOnConnect is set.
bool SynLineChanged(const TVSPInfo& stored, const TVSPInfo& request) {
    return stored.BaudRate != request.BaudRate || stored.StopBits != request.StopBits ||
           stored.Parity != request.Parity || stored.DataBits != request.DataBits || stored.IsOpen != request.IsOpen;
}

// ---------------------------------------------------------------------------
// sp_udp: one worker thread

TSerialSynThread_UDP::TSerialSynThread_UDP() : sleepMs_(GlobalInt("syn_udpsynsleep")) {
    thread_ = std::thread([this] { Run(); });
}

TSerialSynThread_UDP::~TSerialSynThread_UDP() {
    {
        // Set under mu_, so the thread cannot check stop_ and then fall asleep past the
        // notification.
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void TSerialSynThread_UDP::Request(const TVSPInfo& info) {
    {
        std::lock_guard lock(mu_);
        TSynVSPInfoClass* e = TakeOver(info);
        if (!e) return;
        e->Pending = true;
        e->NoIndex = false;
        ++e->Seq;
    }
    wake_.notify_all();
}

// With entries a, b and c and a served last, the order tried is b, c, a. The last name need not be
// registered any more, since only its sort position is used.
QString TSerialSynThread_UDP::NextDue() {
    // Round robin from the entry after the last one served, so a port whose values keep
    // changing cannot hold back the others.
    auto& entries = registry_.Entries();
    auto due = [](const auto& kv) { return kv.second->Pending && !kv.second->NoIndex; };
    for (auto it = entries.upper_bound(lastServed_); it != entries.end(); ++it)
        if (due(*it)) return it->first;
    for (auto it = entries.begin(); it != entries.end() && it->first <= lastServed_; ++it)
        if (due(*it)) return it->first;
    return QString();
}

void TSerialSynThread_UDP::Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
        const QString name = NextDue();
        if (name.isNull()) {
            wake_.wait(lock, [&] { return stop_ || !NextDue().isNull(); });
            continue;
        }
        TSynVSPInfoClass* e = registry_.Find(name);
        if (!e->FastUDP) e->FastUDP = std::make_shared<TSynFastUDP>();
        // This reference keeps the sender alive if Unregister erases the entry while the lock is
        // released for the send.
        std::shared_ptr<TSynFastUDP> sender = e->FastUDP;
        TVSPInfo values = e->VSPInfo;
        const uint64_t seq = e->Seq;
        lastServed_ = name;
        lock.unlock();
        const bool sent = sender->SendCommand(values);
        lock.lock();
        e = registry_.Find(name);  // it may have been unregistered meanwhile
        // If Seq went from 3 to 4 during the send, newer values are waiting: Pending stays set and
        // the entry is served again.
        if (e && e->Seq == seq) {
            if (sent) e->Pending = false;
            else {
                e->VSPInfo.State = values.State;
                // Without this the entry would stay due and the loop would spin, as no pause
                // follows an unsent command.
                e->NoIndex = true;
            }
        }
        // Waiting releases mu_, so requests are still taken over during the pause; only stop_ cuts
        // it short.
        if (sent && sleepMs_ > 0) wake_.wait_for(lock, std::chrono::milliseconds(sleepMs_), [&] { return stop_; });
    }
    registry_.Clear();
}

// ---------------------------------------------------------------------------
// sp_udpdirect: sends in the requester's thread

TSerialSynThread_UDP_Direct::TSerialSynThread_UDP_Direct() : sleepMs_(GlobalInt("syn_udpsynsleep")) {}

TSerialSynThread_UDP_Direct::~TSerialSynThread_UDP_Direct() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    stopCv_.notify_all();
    if (late_.joinable()) late_.join();
}

// The caller holds mu_. Values without an index send nothing, so they start no pause, but Due is
// cleared all the same and the late thread does not pick them again.
void TSerialSynThread_UDP_Direct::Send(TSyn_UDPD_VSPInfoClass& e) {
    e.Due = false;
    if (client_.SendCommand(e.VSPInfo))
        nextSend_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, sleepMs_));
}

// With a 50 ms pause and a send at 0, requests at 10 and 30 for one port only update its entry;
// the late thread sends the values of the second at about 50.
void TSerialSynThread_UDP_Direct::Request(const TVSPInfo& info) {
    std::lock_guard lock(mu_);
    TSyn_UDPD_VSPInfoClass* e = TakeOver(info);
    if (!e || stop_) return;
    if (!lateRunning_ && std::chrono::steady_clock::now() >= nextSend_) {
        Send(*e);
        return;
    }
    e->Due = true;
    if (lateRunning_) return;
    // Assigning to a std::thread that is still joinable would end the program. Joining under mu_
    // cannot deadlock, because the old thread cleared lateRunning_ in its last hold of the lock.
    if (late_.joinable()) late_.join();   // it has left its loop; only its return is left
    lateRunning_ = true;
    late_ = std::thread([this] { SendLate(); });
}

void TSerialSynThread_UDP_Direct::SendLate() {
    std::unique_lock lock(mu_);
    while (!stop_) {
        if (stopCv_.wait_until(lock, nextSend_, [&] { return stop_; })) break;
        if (std::chrono::steady_clock::now() < nextSend_) continue;
        // Round robin, so a port whose values keep changing cannot hold back the others.
        auto& entries = registry_.Entries();
        auto it = std::find_if(entries.upper_bound(lastLate_), entries.end(), [](const auto& kv) { return kv.second->Due; });
        if (it == entries.end())
            it = std::find_if(entries.begin(), entries.end(), [](const auto& kv) { return kv.second->Due; });
        if (it == entries.end()) break;
        lastLate_ = it->first;
        Send(*it->second);
    }
    // Cleared in the same hold of mu_ as the search that found nothing, so no request can mark an
    // entry due in between and be left unsent.
    lateRunning_ = false;
}

// ---------------------------------------------------------------------------
// The worker of this run

namespace {

std::mutex gWorkerMu;
std::shared_ptr<TSynUDPWorker> gWorker;

// The returned copy keeps the worker alive through the caller's use of it, even if the global
// pointer is replaced meanwhile.
std::shared_ptr<TSynUDPWorker> CurrentWorker() {
    std::lock_guard lock(gWorkerMu);
    return gWorker;
}

}  // namespace

void SynCreateWorker(int synprot) {
    std::shared_ptr<TSynUDPWorker> made;
    if (synprot == sp_udp) made = std::make_shared<TSerialSynThread_UDP>();
    else if (synprot == sp_udpdirect) made = std::make_shared<TSerialSynThread_UDP_Direct>();
    // Declared outside the locked block so that a worker's destructor, which may join a thread,
    // runs after gWorkerMu is released.
    std::shared_ptr<TSynUDPWorker> old;
    {
        std::lock_guard lock(gWorkerMu);
        old = std::exchange(gWorker, std::move(made));
    }
}

void SynFreeWorker() {
    std::shared_ptr<TSynUDPWorker> old;
    {
        std::lock_guard lock(gWorkerMu);
        old = std::move(gWorker);
    }
}

void SynRegisterPort(const TVSPInfo& info) {
    if (!GGlobalSet.SynRemoteDev) return;
    if (info.SerialName.isEmpty() || info.IPAddr.isEmpty() || info.MapMode == rm_none) return;
    if (auto w = CurrentWorker()) w->Register(info.SerialName);
}

// Not gated by SynRemoteDev, so a registered port can be removed even after that setting is
// switched off.
void SynUnregisterPort(const TVSPInfo& info) {
    if (auto w = CurrentWorker()) w->Unregister(info.SerialName);
}

void SynRequestUDP(const TVSPInfo& info) {
    if (auto w = CurrentWorker()) w->Request(info);
}

}  // namespace zelk
