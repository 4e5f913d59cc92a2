/*
 * Carries datagrams both ways between one port and the shared UDP server. Outbound, a worker
 * thread reads the port and sends each read to the send endpoint. Inbound, the server calls
 * Receive, which either writes to the port at once or queues the datagram for the delivery thread;
 * the turn kept in the inbox decides which of the two threads may touch the delivery side of the
 * port. StartMapping attaches and resumes both workers before direct writes are allowed, and
 * StopMapping undoes this in the opposite order, restoring it if the stop is refused.
 */
#include "transport/udptrans.h"

#include "core/msgtext.h"
#include "core/settings.h"
#include "transport/udpserver.h"
#include "vsport/vsport.h"

#include <limits>

namespace zelk {

// ---------------------------------------------------------------------------
// Inbox

bool TUDPInbox::Push(Datagram d) {
    std::lock_guard lock(mu_);
    // Computed before the move below empties d. A one-byte datagram costs 65, so at most 64527 of
    // them fit in the 4194304 bytes allowed.
    const size_t cost = static_cast<size_t>(d.data.size()) + kEntryCost;
    if (bytes_ + cost > kMaxBytes) {
        ++dropped_;
        return false;
    }
    bytes_ += cost;
    queue_.push_back(std::move(d));
    return true;
}

bool TUDPInbox::Pop(Datagram& d) {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return false;
    d = std::move(queue_.front());
    queue_.pop_front();
    // Must subtract exactly what Push added; d now holds the moved bytes, so its size is the same
    // as then.
    bytes_ -= static_cast<size_t>(d.data.size()) + kEntryCost;
    return true;
}

uint64_t TUDPInbox::Dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}

bool TUDPInbox::BeginDirect() {
    std::lock_guard lock(mu_);
    // A non-empty queue refuses the direct write, because it would overtake datagrams that arrived
    // earlier.
    if (!direct_ || turn_ != Turn::none || !queue_.empty()) return false;
    turn_ = Turn::direct;
    return true;
}

bool TUDPInbox::BeginWork() {
    std::lock_guard lock(mu_);
    // Refuses instead of blocking, and does not look at direct_: the delivery thread can work
    // whether direct writes are on or off.
    if (turn_ == Turn::direct) return false;
    turn_ = Turn::worker;
    return true;
}

void TUDPInbox::EndDirect() { EndWork(); }

void TUDPInbox::EndWork() {
    {
        std::lock_guard lock(mu_);
        turn_ = Turn::none;
    }
    // Notified after the lock is released, so that a waiter in SetDirect does not wake only to
    // block on the mutex.
    turnFree_.notify_all();
}

void TUDPInbox::SetDirect(bool on) {
    std::unique_lock lock(mu_);
    direct_ = on;
    // direct_ is already false here, so no new direct turn can start while the wait has the mutex
    // released. A worker turn is not waited for.
    if (!on) turnFree_.wait(lock, [&] { return turn_ != Turn::direct; });
}

// ---------------------------------------------------------------------------
// Port to network

TUDPTransClass_STN::TUDPTransClass_STN(TUDPTransClass* owner) : port_(*this, owner) {}

void TUDPTransClass_STN::Execute() {
    // Allocated on the first run and kept for later ones.
    if (buf_.empty()) buf_.resize(kTransBufSize);
    while (CheckPoint()) {
        try {
            // Bytes a program wrote just before it closed the port still go out.
            if (Port->RxCount() <= 0) {
                // No time limit: the thread rests until it is woken, and CheckPoint runs again
                // before the port is looked at.
                WaitPortActivity(-1);
                continue;
            }
            // One read, one datagram.
            const int n = port_.ReadBlock(buf_.data(), false, 0);
            if (n <= 0) continue;
            SerialInBytes += n;
            TUDPServer* server = Net.UDPServer;
            // An absent or inactive server takes the same path as a failed send. Such bytes have
            // already left the port and are not sent again; the loop goes on with the next read.
            const int err = server && server->Active()
                                ? server->SendFrom(Net.RecAddr, Net.RecPort, buf_.data(), n, Net.SendAddr, Net.SendPort,
                                                   SendWaitMs)
                                : ENOTCONN;
            if (err != 0) {
                NotifyTCPIPEvent(tet_errorSend, GetMsgText(QStringLiteral("error_tcpipsenderror")));
                continue;
            }
            // Counted only after a successful send, whereas SerialInBytes above counts each read,
            // so the two differ by what could not be sent.
            NetOutBytes += n;
            TrackSend(n, buf_.data());
        } catch (...) {
        }
    }
}

// ---------------------------------------------------------------------------
// Network to port

TUDPTransClass_NTS::TUDPTransClass_NTS(TUDPTransClass* owner, TUDPInbox& inbox) : inbox_(inbox), port_(*this, owner) {}

void TUDPTransClass_NTS::Execute() {
    while (CheckPoint()) {
        // The receive thread writes directly now: it wakes us if it leaves bytes behind.
        if (!inbox_.BeginWork()) {
            WaitReadable(-1, -1);
            continue;
        }
        bool idle = false;
        try {
            // What the program has not taken yet goes first, so datagrams keep their order.
            if (!(port_.HasPending() && port_.Flush())) {
                TUDPInbox::Datagram d;
                if (inbox_.Pop(d))
                    port_.Deliver(d.data.constData(), static_cast<int>(d.data.size()), TPortSide::kWriteSliceMs, d.session);
                else
                    idle = !port_.HasPending();
            }
        } catch (...) {
        }
        // Placed after the catch so that the turn is given back even when a delivery throws;
        // otherwise BeginDirect would keep refusing and SetDirect would not matter.
        inbox_.EndWork();
        // Rests only after giving up the turn; resting while holding it would shut out direct
        // writes for the whole idle time.
        if (idle) WaitReadable(-1, -1);
    }
}

// ---------------------------------------------------------------------------
// Transfer object

TUDPTransClass::TUDPTransClass(QObject* parent)
    : TBaseUDPTransClass(parent),
      stn_(std::make_unique<TUDPTransClass_STN>(this)),
      nts_(std::make_unique<TUDPTransClass_NTS>(this, inbox_)) {
    // Both workers serve the same port, which each must have before InitTrans.
    for (TBaseTransClass* t : {static_cast<TBaseTransClass*>(stn_.get()), static_cast<TBaseTransClass*>(nts_.get())}) {
        t->Port = Port();
        t->InitTrans();
    }
    stn_->NTSWait = GlobalInt("NTSWait");
    SetActivePortMap(false);
}

TUDPTransClass::~TUDPTransClass() {
    // No datagram reaches this object from here on.
    if (net_.UDPServer) net_.UDPServer->Claim(net_.RecAddr, net_.RecPort, {});
    stn_->EndThread();
    nts_->EndThread();
    DestroyBase();
}

QString TUDPTransClass::UDPSendName() const { return QStringLiteral("%1:%2").arg(net_.SendAddr).arg(net_.SendPort); }

void TUDPTransClass::SetUDPNetworkInfo(const TUDPNetworkinfo& info) {
    net_ = info;
    // The sending thread reads its own copy, filled in before the callback is registered.
    stn_->Net = info;
    if (info.UDPServer)
        info.UDPServer->Claim(info.RecAddr, info.RecPort, [this](const char* data, int n) { Receive(data, n); });
}

void TUDPTransClass::Receive(const char* data, int n) {
    if (n <= 0) return;   // an empty datagram carries nothing for the program
    // The program's session when the datagram came: one that came while the port was closed
    // (or missing) never reaches a program that opens it later.
    uint64_t session = Port()->Session();
    // From here on session is not 0; the direct write and the queued entry both get the replaced
    // value.
    if (session == 0) session = std::numeric_limits<uint64_t>::max();
    if (inbox_.BeginDirect()) {
        // Only a write the program takes at once, to its open session; anything else (a report,
        // a wait) is the delivery thread's.
        const bool taken = nts_->port_.TryDeliverNow(data, n, session);
        // Read while the turn is still held, since the delivery thread may use port_ as soon as
        // EndDirect returns.
        const bool left = nts_->port_.HasPending();
        inbox_.EndDirect();
        // Woken after EndDirect: woken earlier, the thread could find the turn taken and go back
        // to rest with bytes still waiting.
        if (left) nts_->Wake();
        if (taken) return;
    }
    // Reached when the turn was refused or the port did not take the datagram. The bytes are
    // copied, so the queue does not depend on the caller's buffer.
    if (inbox_.Push({QByteArray(data, n), session})) nts_->Wake();
}

QString TUDPTransClass::ReadTCPIPName() {
    const TVSPInfo info = LiveInfo();
    return QStringLiteral("%1:%2").arg(info.IPAddr).arg(info.Port);
}

void TUDPTransClass::DispatchTCPIPEvent(void* sender, TTCPIPEventType type, const TEventData& data, bool& terminate) {
    TBaseMainTransClass::DispatchTCPIPEvent(sender, type, data, terminate);
    // Runs after the base and shares its terminate flag, so the callback can see and change what
    // the base decided. It receives this object as sender, not the original one.
    if (OnTCPIPEvent) OnTCPIPEvent(this, type, data, terminate);
}

void TUDPTransClass::DispatchSerialEvent(void* sender, TSerialEventType type, const TEventData& data, bool& terminate) {
    TBaseMainTransClass::DispatchSerialEvent(sender, type, data, terminate);
    if (OnSerialEvent) OnSerialEvent(this, type, data, terminate);
}

bool TUDPTransClass::StartMapping(TVSPInfo& info, bool raiseOnError) {
    SetActivePortMap(false);
    try {
        if (!TBaseMainTransClass::StartMapping(info, raiseOnError)) return false;
        MarkPortCreated(info);
        stn_->SendWaitMs = TCPIPTimeout();   // the threads rest: never started, or suspended
        const ThreadPriority prio = tpPriority();
        for (TBaseTransClass* t : {static_cast<TBaseTransClass*>(stn_.get()), static_cast<TBaseTransClass*>(nts_.get())}) {
            AttachWorker(*t, info.SerialName, prio);
            t->Resume();
        }
        ListIP = info.IPAddr;
        // Comes after the workers are resumed, because a direct write may leave bytes that only
        // the delivery thread can finish.
        inbox_.SetDirect(true);
        SetActivePortMap(true);
        return true;
    } catch (...) {
        return StartFailed(info, raiseOnError);
    }
}

bool TUDPTransClass::StopMapping(bool terminate) {
    // Remembered so that a failed stop resumes the workers only if the mapping was running before.
    const bool wasRunning = ActivePortMap();
    const auto resume = [&] {
        if (!wasRunning) return;
        stn_->Resume();
        nts_->Resume();
    };
    inbox_.SetDirect(false);   // the port is about to go: no write from the receive thread
    const auto resumeAll = [&] {
        resume();
        if (wasRunning) inbox_.SetDirect(true);
    };
    // If the first suspend fails the second is not tried; resumeAll resumes both in either case.
    if (!stn_->Suspend() || !nts_->Suspend()) {
        resumeAll();
        return false;
    }
    try {
        if (TBaseMainTransClass::StopMapping(terminate)) return true;
    } catch (...) {
        // Rethrown after resuming, so the caller learns of the refusal while the mapping carries
        // on.
        resumeAll();   // refused: a program holds the port open
        throw;
    }
    resumeAll();
    return false;
}

bool TUDPTransClass::SetTrackHooks(TTrackDataEvent recv, TTrackDataEvent send) {
    return HookTracking({stn_.get(), nts_.get()}, std::move(recv), std::move(send));
}

bool TUDPTransClass::ClearTrackHooks() { return HookTracking({stn_.get(), nts_.get()}, {}, {}); }

void TUDPTransClass::WakeWorkers() {
    stn_->Wake();
    nts_->Wake();
}

}  // namespace zelk
