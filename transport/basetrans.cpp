/*
 * Provides the two bases of a port mapping: a worker thread that can be paused, woken and ended,
 * and the transfer object that owns the virtual port. A worker's Execute does its waiting through
 * SleepFor, WaitSocket and WaitPortActivity and parks in CheckPoint; Suspend and Terminate set
 * flags first and then break whichever wait is in progress. Its events travel through Notify and
 * RunOnMain to the main thread, where the hooks set by AttachWorker pass them to the transfer
 * object. That object keeps the port's settings and line state under infoMu_ and forwards changes
 * reported by the port to line synchronisation and to OnVSPStateUpdate.
 */
#include "transport/basetrans.h"

#include "core/error.h"
#include "core/msgbox.h"
#include "core/msgtext.h"
#include "core/portname.h"
#include "core/priority.h"
#include "transport/extlib.h"
#include "transport/linesync.h"
#include "vsport/vsport.h"

#include "core/postqueued.h"

#include <QCoreApplication>
#include <QThread>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zelk {

// ---------------------------------------------------------------------------
// Worker thread base

struct TBaseTransClass::HandOver {
    // Shared by a worker and the main thread for one RunOnMain call; m guards the three flags.
    // Once running is set the worker has to wait for done. Before that it may set cancelled, and
    // the queued call then returns without doing anything.
    std::mutex m;
    std::condition_variable cv;
    bool running = false;
    bool done = false;
    bool cancelled = false;
};

TBaseTransClass::TBaseTransClass() {
    // Both are non-blocking, so draining one that holds no count returns at once instead of
    // hanging the caller.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TBaseTransClass::~TBaseTransClass() {
    // The thread must be gone before the descriptors it polls are closed. Members of a derived
    // class are already destroyed by now, so a worker that uses them has to be ended earlier,
    // through EndThread.
    EndThread();
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
}

void TBaseTransClass::InitTrans() {
    SerialInBytes = 0;
    NetOutBytes = 0;
    NetInBytes = 0;
    SerialOutBytes = 0;
}

void TBaseTransClass::SetRecvTrackHook(TTrackDataEvent h) {
    std::lock_guard lock(hookMu_);
    recvTrack_ = std::move(h);
    // tracked_ mirrors whether either hook is set, so that TrackRecv and TrackSend can skip the
    // lock while nobody is tracking.
    tracked_ = recvTrack_ || sendTrack_;
}

void TBaseTransClass::SetSendTrackHook(TTrackDataEvent h) {
    std::lock_guard lock(hookMu_);
    sendTrack_ = std::move(h);
    tracked_ = recvTrack_ || sendTrack_;
}

// The hook runs under hookMu_, so once a hook is cleared no call of it is still running.
void TBaseTransClass::TrackRecv(int count, const char* data) {
    // A stale true does no harm, since the hook is tested again under the lock. A stale false only
    // misses a block passing at the moment the hook is being set.
    if (!tracked_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(hookMu_);
    if (recvTrack_) recvTrack_(this, 7, PortName, count, data);
}

void TBaseTransClass::TrackSend(int count, const char* data) {
    if (!tracked_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(hookMu_);
    if (sendTrack_) sendTrack_(this, 7, PortName, count, data);
}

void TBaseTransClass::Resume() {
    // Ending is final: after Terminate neither Resume nor Relaunch starts the worker again.
    if (terminate_) return;
    // The stop marks of an earlier Suspend are cleared before the worker may run, or its first
    // port wait would be given a stop request that is no longer meant.
    stopWait_ = false;
    if (stopFd_ >= 0) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(stopFd_, &v, sizeof v);
    }
    if (!started_) {
        pause_ = false;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kWorkerStackBytes);
        // Set before the thread exists, so a Suspend that follows at once does not take the new
        // worker for one that has already ended. It is taken back if the creation fails.
        running_ = true;
        const int rc = pthread_create(&thread_, &attr, [](void* self) -> void* {
            static_cast<TBaseTransClass*>(self)->ThreadMain();
            return nullptr;
        }, this);
        pthread_attr_destroy(&attr);
        started_ = rc == 0;
        if (!started_) running_ = false;
        return;
    }
    // Changing pause_ under mu_ keeps a worker in CheckPoint from missing the notification between
    // its test and its wait. A worker whose Execute has returned is not restarted here, because
    // started_ is still true; that takes Relaunch.
    std::lock_guard lock(mu_);
    pause_ = false;
    cv_.notify_all();
}

// Replaces a worker that has ended by itself with a new thread. Join makes no stop request, so on
// a worker that is still running this waits until Execute returns.
void TBaseTransClass::Relaunch() {
    if (terminate_) return;
    Join();
    Resume();
}

// Breaks every wait a worker may be in: on the port, on a socket, on cv_ and on a hand-over to the
// main thread. Callers set their flag first, so the woken worker finds the reason when it looks.
void TBaseTransClass::WakeWorker() {
    if (Port) Port->Interrupt();
    if (stopFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    }
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
    // The pointer is copied so that mu_ is released before the hand-over's own lock is taken, and
    // so that the block stays alive if the worker drops pending_ meanwhile.
    std::shared_ptr<HandOver> h;
    {
        std::lock_guard lock(mu_);
        h = pending_;
        cv_.notify_all();
    }
    if (h) {
        // Under the hand-over's lock, so a worker between its check and its wait cannot miss it.
        std::lock_guard l(h->m);
        h->cv.notify_all();
    }
}

// Ends a WaitSocket early without asking for a pause or an end. If no wait is in progress the
// count stays in wakeFd_ and the next WaitSocket returns at once. SleepFor is not affected.
void TBaseTransClass::Wake() {
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
}

// Waits until the worker has parked in CheckPoint or ended. False means only that the time ran
// out: the request stands, and the worker still parks at its next CheckPoint.
bool TBaseTransClass::Suspend(int timeoutMs) {
    if (!started_) {
        pause_ = true;
        return true;
    }
    pause_ = true;
    stopWait_ = true;
    WakeWorker();
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return parked_.load() || !running_.load(); });
}

// parked_ alone is not enough, because a worker that was just resumed keeps it set until it has
// really woken up.
bool TBaseTransClass::Suspended() const { return !started_ || !running_ || (pause_ && parked_); }

// Only asks for the end and does not wait for it; EndThread adds the wait.
void TBaseTransClass::Terminate() {
    terminate_ = true;
    stopWait_ = true;
    WakeWorker();
}

void TBaseTransClass::EndThread() {
    Terminate();
    Join();
}

void TBaseTransClass::Join() {
    // A thread cannot join itself, so a call from the worker returns with started_ unchanged.
    // After a real join started_ is false, which lets Resume create a new thread.
    if (!started_ || pthread_equal(thread_, pthread_self())) return;
    pthread_join(thread_, nullptr);
    started_ = false;
}

// The worker calls this between pieces of work: it parks here while a pause is wanted, and false
// tells it to leave Execute. parked_ is set under mu_ and announced on cv_, which is what Suspend
// waits for.
bool TBaseTransClass::CheckPoint() {
    if (terminate_) return false;
    if (!pause_) return true;
    std::unique_lock lock(mu_);
    parked_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !pause_ || terminate_; });
    parked_ = false;
    return !terminate_;
}

// A pause request cuts the sleep short but still gives true, so the caller must go through
// CheckPoint to park. False is returned only when the worker is to end.
bool TBaseTransClass::SleepFor(int ms) {
    if (ms > 0) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return PauseOrEndRequested(); });
    }
    return !terminate_;
}

bool TBaseTransClass::WaitSocket(int fd, short events, int ms) {
    // A request arriving between this check and poll is not lost, because WakeWorker leaves a
    // count in wakeFd_ that makes poll return at once.
    if (PauseOrEndRequested()) return false;
    pollfd p[2] = {{fd, events, 0}, {wakeFd_, POLLIN, 0}};
    const int n = ::poll(p, 2, ms < 0 ? -1 : ms);
    // Timeout and failed poll look the same to the caller, and so does a plain Wake with nothing
    // ready on the socket. A negative ms waits without limit.
    if (n <= 0) return false;
    if (p[1].revents & POLLIN) {
        // One read takes all collected wakes: after three writes it returns 3 and leaves 0, so the
        // next poll can sleep again.
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wakeFd_, &v, sizeof v);
    }
    // Hang-up and error count as ready, so that the caller's next read or write meets the failure
    // instead of waiting on.
    return (p[0].revents & (events | POLLHUP | POLLERR)) != 0;
}

bool TBaseTransClass::WaitPortActivity(int ms) {
    if (PauseOrEndRequested() || !Port) return false;
    return Port->WaitForActivity(ms, &stopWait_);
}

void TBaseTransClass::ThreadMain() {
    SetCurrentThreadPriority(Priority);
    // A pause requested this early parks the worker before Execute begins, and an end request
    // skips Execute altogether.
    if (CheckPoint()) {
        try {
            Execute();
        } catch (...) {
            // A worker never lets an error escape.
        }
    }
    // Cleared under mu_ so that a Suspend waiting on cv_ cannot miss that the worker has ended.
    std::lock_guard lock(mu_);
    running_ = false;
    cv_.notify_all();
}

// Runs fn on the main thread and returns when it has finished. Without an application object, or
// once a pause or end is requested before fn has begun, fn is dropped and the caller is not told.
void TBaseTransClass::RunOnMain(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    // Queuing from the main thread would make it wait for itself, so fn is called directly.
    if (QThread::currentThread() == app->thread()) {
        fn();
        return;
    }
    // Shared, because the queued call may still sit in the event queue after the worker has
    // cancelled and moved on.
    auto h = std::make_shared<HandOver>();
    {
        // Test and store happen under one lock. WakeWorker reads pending_ under the same lock, so
        // a request is either seen here or finds the hand-over to notify.
        std::lock_guard lock(mu_);
        if (PauseOrEndRequested()) return;
        pending_ = h;
    }
    PostQueued(app, [h, fn = std::move(fn)] {
        {
            std::lock_guard l(h->m);
            if (h->cancelled) return;
            h->running = true;
        }
        // fn must not throw: done would stay false and the worker would go on waiting. Notify
        // therefore catches whatever its hook throws.
        fn();
        {
            std::lock_guard l(h->m);
            h->done = true;
        }
        h->cv.notify_all();
    });
    {
        // No time limit: the main thread answers, or a pause or end request (which notifies
        // this condition under its lock) makes us give the report up.
        std::unique_lock l(h->m);
        while (!h->done) {
            // Once fn is running the request has to wait, since fn may be using this worker's
            // data. Cancelling before that lets a main thread that is blocked in Join get its
            // worker back.
            if (!h->running && PauseOrEndRequested()) {
                h->cancelled = true;
                break;
            }
            h->cv.wait(l);
        }
    }
    std::lock_guard lock(mu_);
    pending_.reset();
}

// Reports one event to the main thread and waits until the hook has returned. notifyMu_ lets one
// report through at a time, as pending_ has room for a single hand-over. A hook must not join the
// worker that is reporting, because that worker is waiting for the hook to return.
template <typename Hook, typename Type>
void TBaseTransClass::Notify(const Hook& hook, Type type, const QString& msg, int value) {
    if (terminate_ || !hook) return;
    std::lock_guard lock(notifyMu_);
    TEventData d = MakeEventData(msg);
    d.Value = value;
    // The hook and the data are captured by value, so the queued call does not depend on the
    // caller's references.
    RunOnMain([this, hook, type, d] {
        bool t = false;
        try {
            hook(this, type, d, t);
        } catch (...) {
            // An error of the receiver never reaches the worker.
        }
    });
}

void TBaseTransClass::NotifyTCPIPEvent(TTCPIPEventType type, const QString& msg, int value) {
    Notify(TCPIPEventHook, type, msg, value);
}

void TBaseTransClass::NotifySerialEvent(TSerialEventType type, const QString& msg, int value) {
    Notify(SerialEventHook, type, msg, value);
}

// ---------------------------------------------------------------------------
// Transfer object base

namespace {
// A static inside the function is created on first use, so a factory can be set during static
// initialisation in whatever order the files are initialised.
TBaseMainTransClass::PortFactory& Factory() {
    static TBaseMainTransClass::PortFactory f;
    return f;
}
}  // namespace

void TBaseMainTransClass::SetPortFactory(PortFactory f) { Factory() = std::move(f); }

TBaseMainTransClass::TBaseMainTransClass(QObject* parent) : QObject(parent) {
    // The factory is asked once per object, so changing it later affects only objects created
    // afterwards.
    port_ = Factory() ? Factory()() : CreateVSPort(VSPDirPath());
    if (!port_) throw ZelkError(QStringLiteral("The virtual port component cannot be created"));
    port_->SetControlFlag(true);
    // With this object as context, a signal the port emits on another thread is queued to this
    // object's thread, and the connections end with the object.
    connect(port_.get(), &VSPort::OnBaudRate, this, [this](int b) { HandleBaudRate(b); });
    connect(port_.get(), &VSPort::OnLineControl, this, [this](int s, int p, int w) { HandleLineControl(s, p, w); });
    connect(port_.get(), &VSPort::OnOpenClose, this, [this](bool o) { HandleOpenClose(o); });
    connect(port_.get(), &VSPort::OnRTS, this, [this](bool r) { HandleRTS(r); });
    connect(port_.get(), &VSPort::OnDTR, this, [this](bool d) { HandleDTR(d); });
    ResetVSPInfo(info_);
}

TBaseMainTransClass::~TBaseMainTransClass() { DestroyBase(); }

// Runs its steps once, however often it is called. The settings are copied first, since the event
// and the line synchronisation need them, and both are told before the port is deleted.
void TBaseMainTransClass::DestroyBase() {
    if (destroyed_) return;
    destroyed_ = true;
    const int sleepMs = GlobalInt("ClearVSPSleep");
    const TVSPInfo info = LiveInfo();
    extlib::VComEvent(this, info.SerialName, extlib::pe_deleted);
    GLineSync().RemoveUDPPort(info);
    // Deleting the port removes its link, which is the port's entry in the system's list;
    // GlobalSet ClearRegOnDelVSP is read for its write-back.
    GlobalBool("ClearRegOnDelVSP");
    port_->DeletePort();
    // A batch release lets the removed ports settle once at its end, not once per port.
    if (sleepMs > 0 && !VSPortBatch::Active()) QThread::msleep(static_cast<unsigned long>(sleepMs));
    activeTrack_ = false;
}

int TBaseMainTransClass::TCPIPTimeout() const { return GlobalInt("Networktimeout"); }

ThreadPriority TBaseMainTransClass::tpPriority() const { return ThreadPriorityFromIndex(GlobalInt("thread_priority")); }

bool TBaseMainTransClass::VSPisOpen() const { return port_->PortOpened(); }

// Asks the port for its present settings and stores them, so unlike LiveInfo this changes info_. A
// negative answer leaves the stored value alone: -1 for parity keeps the old parity, while 0 is
// taken over.
TVSPInfo TBaseMainTransClass::VSPInfo() {
    const bool open = port_->PortOpened();
    const int sb = port_->StopBits(), par = port_->Parity(), db = port_->Databits();
    std::lock_guard lock(infoMu_);
    info_.IsOpen = open;
    if (sb >= 0) info_.StopBits = sb;
    if (par >= 0) info_.Parity = par;
    if (db >= 0) info_.DataBits = db;
    return info_;
}

QString TBaseMainTransClass::VSPConfigStr() { return VSPConfigSummary(VSPInfo()); }

TVSPInfo TBaseMainTransClass::LiveInfo() const {
    std::lock_guard lock(infoMu_);
    return info_;
}

void TBaseMainTransClass::SetLiveInfo(const TVSPInfo& info) {
    std::lock_guard lock(infoMu_);
    info_ = info;
}

// Undoes a failed start. With raiseOnError it must be called from inside a catch handler, as the
// bare throw passes on the error being handled there. Errors from StopMapping are swallowed so
// that they do not replace that first error.
bool TBaseMainTransClass::StartFailed(TVSPInfo& info, bool raiseOnError) {
    try {
        StopMapping(false);
    } catch (...) {
    }
    info.Created = false;
    info.NetActive = false;
    SetLiveInfo(info);
    if (raiseOnError) throw;
    return false;
}

void TBaseMainTransClass::MarkPortCreated(TVSPInfo& info) {
    info.Created = true;
    info.NetActive = info.BootActive;
    // Only these two fields are written, so changes the port has reported meanwhile are kept;
    // SetLiveInfo would overwrite them.
    UpdateLiveInfo([&](TVSPInfo& live) {
        live.Created = true;
        live.NetActive = info.NetActive;
    });
}

TVSPLineState TBaseMainTransClass::LineStateCopy() const {
    std::lock_guard lock(infoMu_);
    return lineState_;
}

// Passes on only the modem lines that differ from the stored state. With A stored as 0 and C as 1,
// a new state of A 1 and C 1 calls SetModemLineA alone. The lock is released before the port is
// called.
void TBaseMainTransClass::ApplyLineState(const TVSPLineState& s) {
    struct Line {
        uint8_t TVSPLineState::*field;
        bool (VSPort::*set)(bool);
    };
    // The order the library expects: A, C, B, D.
    static const Line lines[] = {{&TVSPLineState::ModemLineA, &VSPort::SetModemLineA},
                                 {&TVSPLineState::ModemLineC, &VSPort::SetModemLineC},
                                 {&TVSPLineState::ModemLineB, &VSPort::SetModemLineB},
                                 {&TVSPLineState::ModemLineD, &VSPort::SetModemLineD}};
    for (const auto& l : lines) {
        bool changed = false;
        {
            std::lock_guard lock(infoMu_);
            if (lineState_.*l.field != s.*l.field) {
                lineState_.*l.field = s.*l.field;
                changed = true;
            }
        }
        if (changed) (port_.get()->*l.set)(s.*l.field != 0);
    }
}

void TBaseMainTransClass::ShowState(int state) {
    UpdateLiveInfo([&](TVSPInfo& i) { i.State = state; });
    RaiseStateUpdate();
}

void TBaseMainTransClass::RaiseStateUpdate() {
    // VSPInfo locks infoMu_, so callers must have released it before they come here.
    if (OnVSPStateUpdate) OnVSPStateUpdate(this, VSPInfo());
}

// A rate set while the port is closed is only stored and shown. While it is open, the change also
// goes to line synchronisation, which works on a copy outside the lock; just State is taken back
// from that copy.
void TBaseMainTransClass::HandleBaudRate(int baudrate) {
    const bool open = port_->PortOpened();
    TVSPInfo copy;
    {
        std::lock_guard lock(infoMu_);
        info_.IsOpen = open;
        info_.BaudRate = baudrate;
        info_.BaudState = 1;
        info_.SynRequested = open;
        copy = info_;
    }
    if (open) {
        GLineSync().SynLineParams(copy, syt_linechanged);
        UpdateLiveInfo([&](TVSPInfo& i) { i.State = copy.State; });
        // In-band: a program that only reads would otherwise leave the device at the old speed
        // until it writes.
        if (GlobalInt("synprot") == sp_richpacket && OnSyn_RichPacket) OnSyn_RichPacket(this, copy);
    }
    RaiseStateUpdate();
}

void TBaseMainTransClass::HandleLineControl(int stopBits, int parity, int wordLength) {
    const bool open = port_->PortOpened();
    TVSPInfo copy;
    {
        std::lock_guard lock(infoMu_);
        info_.IsOpen = open;
        info_.StopBits = stopBits;
        info_.Parity = parity;
        info_.DataBits = wordLength;
        info_.State = vs_lineupdate;
        copy = info_;
    }
    // Here the in-band packet replaces line synchronisation, whereas HandleBaudRate can use both.
    // The packet is raised even when the port is closed.
    if (GlobalInt("synprot") == sp_richpacket) {
        if (OnSyn_RichPacket) OnSyn_RichPacket(this, copy);
    } else {
        UpdateLiveInfo([&](TVSPInfo& i) { i.SynRequested = open; });
        if (open) {
            GLineSync().SynLineParams(copy, syt_linechanged);
            UpdateLiveInfo([&](TVSPInfo& i) { i.State = copy.State; });
        }
    }
    RaiseStateUpdate();
}

// An opening is recorded in State before the event goes out, a closing only after it. The workers
// are woken in both cases, so that they notice the change without waiting for their timeouts.
void TBaseMainTransClass::HandleOpenClose(bool opened) {
    QString name;
    UpdateLiveInfo([&](TVSPInfo& i) {
        i.IsOpen = opened;
        if (opened) i.State = vs_openserial;
        name = i.SerialName;
    });
    extlib::VComEvent(this, name, opened ? extlib::pe_opened : extlib::pe_closed);
    if (!opened) UpdateLiveInfo([&](TVSPInfo& i) { i.State = vs_closeserial; });
    WakeWorkers();
    RaiseStateUpdate();
}

void TBaseMainTransClass::HandleDTR(bool dtr) {
    std::lock_guard lock(infoMu_);
    lineState_.DtrState = dtr ? 1 : 0;
}

void TBaseMainTransClass::HandleRTS(bool rts) {
    std::lock_guard lock(infoMu_);
    lineState_.RtsState = rts ? 1 : 0;
}

// These base versions ignore the events that AttachWorker routes to them.
void TBaseMainTransClass::DispatchTCPIPEvent(void*, TTCPIPEventType, const TEventData&, bool&) {}
void TBaseMainTransClass::DispatchSerialEvent(void*, TSerialEventType, const TEventData&, bool&) {}

bool TBaseMainTransClass::StartMapping(TVSPInfo& info, bool /*raiseOnError*/) {
    // The port is registered for line synchronisation only once it exists, so a failed creation
    // leaves no entry behind.
    if (!CreateVirtualPort(info.SerialName)) return false;
    GLineSync().AddUDPPort(info);
    return true;
}

// Tries up to kCreatePortTries times with a pause after each failure, blocking the calling thread
// meanwhile. createError_ keeps the code of the last failed try.
bool TBaseMainTransClass::CreateVirtualPort(const QString& name) {
    QString why;
    createError_ = 0;
    for (int i = 0; i < kCreatePortTries; ++i) {
        if (port_->CreatePort(name, &why)) {
            {
                std::lock_guard lock(infoMu_);
                lineState_.ModemLineA = lineState_.ModemLineB = lineState_.ModemLineC = lineState_.ModemLineD = 0;
            }
            // The lines are set directly, because ApplyLineState would skip them: the stored state
            // has just been set to 0.
            port_->SetModemLineA(false);
            port_->SetModemLineB(false);
            port_->SetModemLineC(false);
            port_->SetModemLineD(false);
            extlib::VComEvent(this, name, extlib::pe_created);
            return true;
        }
        createError_ = port_->LastCreateError();
        // Out of descriptors, a refused name, a port folder that is not one or may not be
        // written: waiting brings none of them back, and hundreds of such mappings would
        // otherwise hold the start (and a service's readiness) for minutes.
        if (createError_ == EMFILE || createError_ == ENFILE || createError_ == EINVAL || createError_ == ENOTDIR ||
            createError_ == EACCES || createError_ == EPERM || createError_ == EROFS || createError_ == ENAMETOOLONG)
            break;
        QThread::msleep(kCreatePortPauseMs);
    }
    QString text = FormatMsg(GetMsgText(QStringLiteral("fmt_serialcantopen")), {name});
    if (!why.isEmpty()) text += QStringLiteral(" (%1)").arg(why);
    ShowErrorMsg(text, QStringLiteral("TBaseMainTransClass"), true);
    return false;
}

bool TBaseMainTransClass::StopMapping(bool) {
    if (port_->PortOpened())
        ShowErrorMsg(GetMsgText(QStringLiteral("error_serialisusedcantstop")), QStringLiteral("TBaseMainTransClass"), true);
    GLineSync().RemoveUDPPort(LiveInfo());
    if (!port_->DeletePort()) return false;
    // Reached only when the port was really deleted; otherwise the mapping still counts as it did
    // before.
    activePortMap_ = false;
    return true;
}

void TBaseMainTransClass::ApplyVSPInfo(const TVSPInfo& info, bool reset) {
    // One lock covers both structures, so a reader never sees the new settings next to the old
    // peer address.
    std::lock_guard lock(infoMu_);
    info_ = info;
    if (reset) ResetVSPLiveInfo(info_);
    DeriveLiveInfo(info_);
    SetPeerText(lineState_, info_.PeerIP);
    lineState_.PeerPortNo = info_.PeerPort;
}

// Call this before the worker is started, since ThreadMain reads Priority once at its beginning.
// The hooks keep a pointer to this object, so the worker must have ended before the object goes
// away.
void TBaseMainTransClass::AttachWorker(TBaseTransClass& worker, const QString& portName, ThreadPriority prio) {
    worker.TCPIPEventHook = [this](TBaseTransClass* s, TTCPIPEventType ty, const TEventData& d, bool& term) {
        DispatchTCPIPEvent(s, ty, d, term);
    };
    worker.SerialEventHook = [this](TBaseTransClass* s, TSerialEventType ty, const TEventData& d, bool& term) {
        DispatchSerialEvent(s, ty, d, term);
    };
    worker.PortName = portName;
    worker.Priority = prio;
}

// Gives each worker its own copy of both hooks. Two empty functions clear the tracking, and
// activeTrack_ is true if at least one hook is set.
bool TBaseMainTransClass::HookTracking(std::initializer_list<TBaseTransClass*> workers, TTrackDataEvent recv,
                                       TTrackDataEvent send) {
    for (TBaseTransClass* t : workers) {
        t->SetRecvTrackHook(recv);
        t->SetSendTrackHook(send);
    }
    activeTrack_ = recv || send;
    return true;
}

// The base class has no workers of its own to hook, so both calls report false.
bool TBaseMainTransClass::SetTrackHooks(TTrackDataEvent, TTrackDataEvent) { return false; }
bool TBaseMainTransClass::ClearTrackHooks() { return false; }

}  // namespace zelk
