/*
 * Watches the master side of each attached pseudo-terminal on one thread and turns what the kernel
 * reports into port events. Run sleeps in epoll; inotify events lead through Evaluate to FirstOpen
 * or LastClose, readable masters go to ServiceMaster, which fills the receive ring, and Timers
 * compares line settings while a port is open. `core.mu` protects a port's state and `listMu` the
 * port tables. Where locks nest, `listMu` comes before `core.mu`, and so does `writeMu`; taking
 * them the other way round can deadlock.
 */
#include "transport/pty_driver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace zelk::pty {

namespace {

// Tags and port ids share the epoll data field, so ids start above the two tags. Id 0 also marks a
// port that is not attached.
constexpr uint64_t kWakeTag = 0;
constexpr uint64_t kInotifyTag = 1;
constexpr uint64_t kFirstPortId = 2;
// A packet-mode read returns a control byte, or 0x00 plus up to 4095 data bytes.
constexpr size_t kPacket = 4096;
constexpr size_t kResumeRoom = PortCore::kRxCapacity / 2;
constexpr int64_t kTickMs = 250;     // line settings compare while a port is open
constexpr int64_t kSettleMs = 50;    // quiet time before EXTPROC is armed again

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// The caller must make sure that `n` fits in the free room; nothing is checked here. With capacity
// 8, head 6 and size 1, a push of 3 puts one byte at index 7 and two at index 0.
void ByteRing::push(const char* data, size_t n) {
    const size_t cap = buf_.size();
    size_t tail = (head_ + size_) % cap;
    const size_t first = std::min(n, cap - tail);
    std::memcpy(buf_.data() + tail, data, first);
    std::memcpy(buf_.data(), data + first, n - first);
    size_ += n;
}

size_t ByteRing::pop(char* out, size_t max) {
    const size_t cap = buf_.size();
    const size_t n = std::min(max, size_);
    const size_t first = std::min(n, cap - head_);
    std::memcpy(out, buf_.data() + head_, first);
    std::memcpy(out + first, buf_.data(), n - first);
    head_ = (head_ + n) % cap;
    size_ -= n;
    // Going back to the start when empty lets the next push be one unbroken copy.
    if (size_ == 0) head_ = 0;
    return n;
}

PortCore::PortCore() : wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

PortCore::~PortCore() {
    if (masterFd >= 0) close(masterFd);
    if (wakeFd >= 0) close(wakeFd);
}

// Wakes add up in the eventfd counter and a single DrainWake clears them all, so a waiter must
// look at the port's state rather than count wakes.
void PortCore::Wake() {
    if (wakeFd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
}

void PortCore::DrainWake() {
    if (wakeFd < 0) return;
    uint64_t v;
    [[maybe_unused]] ssize_t n = read(wakeFd, &v, sizeof v);
}

struct Driver::Impl {
    int epfd = -1;
    int inotifyFd = -1;
    int wakeFd = -1;
    int initErr = 0;
    std::atomic<bool> stop{false};
    std::thread thread;

    // Held for `nextId`, `ports` and `byWd`. The shared pointers in `ports` keep a core alive
    // until Detach.
    std::mutex listMu;
    uint64_t nextId = kFirstPortId;
    std::unordered_map<uint64_t, std::shared_ptr<PortCore>> ports;
    std::unordered_map<int, uint64_t> byWd;

    // Used on the driver thread alone, by NextTimeout and Timers, so it needs no lock.
    int64_t nextTickMs = 0;
};

Driver& Driver::Instance() {
    static Driver driver;
    return driver;
}

Driver::Driver() : d_(std::make_unique<Impl>()) {
    d_->epfd = epoll_create1(EPOLL_CLOEXEC);
    d_->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    d_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d_->epfd < 0 || d_->inotifyFd < 0 || d_->wakeFd < 0) {
        // No thread is started after a failure, and Attach then returns this code each time.
        d_->initErr = errno;
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    epoll_ctl(d_->epfd, EPOLL_CTL_ADD, d_->wakeFd, &ev);
    ev.data.u64 = kInotifyTag;
    epoll_ctl(d_->epfd, EPOLL_CTL_ADD, d_->inotifyFd, &ev);
    d_->thread = std::thread([this] { Run(); });
}

Driver::~Driver() {
    if (d_->thread.joinable()) {
        d_->stop = true;
        // The thread may be sleeping without a time limit, so setting `stop` is not enough to end
        // it. The descriptors are closed after the join because the thread uses them until then.
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(d_->wakeFd, &one, sizeof one);
        d_->thread.join();
    }
    for (int fd : {d_->epfd, d_->inotifyFd, d_->wakeFd})
        if (fd >= 0) close(fd);
}

// Returns 0 or an errno value. The inotify watch comes first, so a failure there leaves the tables
// untouched.
int Driver::Attach(const std::shared_ptr<PortCore>& core) {
    if (d_->initErr) return d_->initErr;
    const QByteArray node = core->devicePath.toLocal8Bit();
    const int wd = inotify_add_watch(d_->inotifyFd, node.constData(), IN_OPEN | IN_CLOSE);
    if (wd < 0) return errno;
    std::lock_guard list(d_->listMu);
    const uint64_t id = d_->nextId++;
    d_->ports[id] = core;
    d_->byWd[wd] = id;
    std::lock_guard lock(core->mu);
    core->id = id;
    core->wd = wd;
    UpdatePoll(*core);
    return 0;
}

void Driver::Detach(const std::shared_ptr<PortCore>& core) {
    int wd = -1;
    {
        std::lock_guard list(d_->listMu);
        std::lock_guard lock(core->mu);
        // A second Detach ends here. Clearing `id` below also stops a driver step that already
        // holds the core, since those steps check it again under the lock.
        if (core->id == 0) return;
        d_->ports.erase(core->id);
        d_->byWd.erase(core->wd);
        if (core->inPoll) epoll_ctl(d_->epfd, EPOLL_CTL_DEL, core->masterFd, nullptr);
        core->inPoll = false;
        core->id = 0;
        wd = core->wd;
        core->wd = -1;
    }
    // Removing the watch makes the kernel queue one last event for it. HandleInotify skips that
    // one because `byWd` no longer has the entry.
    inotify_rm_watch(d_->inotifyFd, wd);
}

// Call with `core.mu` held, after any change to `id`, `masterFd`, `paused` or `hungUp`. The
// descriptor is taken out altogether because epoll reports a hang-up whatever events were asked
// for, and a full buffer would stay readable; either would make the thread spin.
void Driver::UpdatePoll(PortCore& core) {
    const bool want = core.id != 0 && core.masterFd >= 0 && !core.paused && !core.hungUp;
    if (want == core.inPoll) return;
    if (want) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = core.id;
        // If the add fails, `inPoll` stays false and the next call tries again.
        if (epoll_ctl(d_->epfd, EPOLL_CTL_ADD, core.masterFd, &ev) == 0) core.inPoll = true;
    } else {
        epoll_ctl(d_->epfd, EPOLL_CTL_DEL, core.masterFd, nullptr);
        core.inPoll = false;
    }
}

// Ids are not reused, so a late event for a detached port finds nothing rather than a newer port.
std::shared_ptr<PortCore> Driver::Find(uint64_t id) {
    std::lock_guard list(d_->listMu);
    auto it = d_->ports.find(id);
    return it == d_->ports.end() ? nullptr : it->second;
}

// Copies the pointers so that callers can lock and evaluate ports, or have one detached meanwhile,
// without holding `listMu`.
std::vector<std::shared_ptr<PortCore>> Driver::Snapshot() {
    std::lock_guard list(d_->listMu);
    std::vector<std::shared_ptr<PortCore>> out;
    out.reserve(d_->ports.size());
    for (auto& [id, core] : d_->ports) out.push_back(core);
    return out;
}

// The calls here are made with `core.mu` held, so the sink runs under that lock and a slow one
// holds up whoever else needs the port.
void Driver::Post(PortCore& core, PortEvent ev) {
    ev.generation = core.generation.load();
    if (core.sink) core.sink(ev);
}

int Driver::NextTimeout(int64_t now) {
    // No open port: nothing to compare, so the thread sleeps until the kernel has news.
    int64_t due = -1;
    std::lock_guard list(d_->listMu);
    for (auto& [id, core] : d_->ports) {
        if (!core->opened.load()) continue;
        if (due < 0) due = d_->nextTickMs;
        const int64_t rearm = core->rearmAtMs.load();
        if (rearm > 0) due = std::min(due, rearm);
    }
    if (due < 0) return -1;
    // With now 1000, the next tick at 1200 and a rearm at 1050, the wait is 50 ms. A time already
    // past gives 0, so the timers run at once.
    return static_cast<int>(std::clamp<int64_t>(due - now, 0, kTickMs));
}

void Driver::Run() {
    tid_ = gettid();
    pthread_setname_np(pthread_self(), "vsport-driver");
    epoll_event evs[64];
    while (!d_->stop) {
        const int n = epoll_wait(d_->epfd, evs, 64, NextTimeout(NowMs()));
        if (d_->stop) break;
        // An interrupted wait goes on with n = -1: both loops are skipped and the timers still
        // run.
        if (n < 0 && errno != EINTR) break;
        // Opens and closes first, so that a port's open comes before what its data says.
        for (int i = 0; i < n; ++i) {
            if (evs[i].data.u64 == kInotifyTag) HandleInotify();
            if (evs[i].data.u64 == kWakeTag) {
                uint64_t v;
                [[maybe_unused]] ssize_t r = read(d_->wakeFd, &v, sizeof v);
            }
        }
        for (int i = 0; i < n; ++i) {
            if (evs[i].data.u64 < kFirstPortId) continue;
            if (auto core = Find(evs[i].data.u64)) ServiceMaster(core, evs[i].events);
        }
        Timers(NowMs());
    }
}

bool Driver::ReadMaster(PortCore& core, bool* notice) {
    char buf[kPacket];
    bool data = false;
    bool eio = false;
    // One read can bring 4095 data bytes and the ring does not check for overflow, so reading
    // stops while a full packet might not fit.
    while (core.rx.room() >= kPacket - 1) {
        const ssize_t n = read(core.masterFd, buf, sizeof buf);
        if (n > 0) {
            if (buf[0] == 0) {
                core.rx.push(buf + 1, static_cast<size_t>(n - 1));
                data = data || n > 1;
            } else {
                *notice = true;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EIO: no application has the slave open and nothing is left to read.
        eio = n == 0 || errno != EAGAIN;
        break;
    }
    // Leaves the rest in the kernel; UpdatePoll then takes the master out of the poll set until
    // `paused` is cleared.
    if (core.rx.room() < kPacket - 1) core.paused = true;
    if (eio) core.hungUp = true;
    if (data) core.cv.notify_all();
    return eio;
}

namespace {

// True while anyone (an application, or our own peer descriptor) has the slave open.
bool SlaveHeld(int masterFd) {
    pollfd p{masterFd, POLLIN, 0};
    // The zero timeout makes this a plain query. A failed poll counts as not held.
    return poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
}

}  // namespace

void Driver::ServiceMaster(const std::shared_ptr<PortCore>& core, uint32_t events) {
    bool look = false;
    {
        std::lock_guard lock(core->mu);
        // The event was collected before the lock was taken. Inotify handling in the same round
        // may have changed the port, or it may have been detached, so its state is checked again.
        if (core->id == 0 || core->masterFd < 0 || !core->inPoll) return;
        bool notice = false;
        const bool eio = ReadMaster(*core, &notice);
        // A hang-up that read did not report must not keep the thread spinning either.
        if (!eio && !core->paused && (events & (EPOLLHUP | EPOLLERR)) && !SlaveHeld(core->masterFd))
            core->hungUp = true;
        UpdatePoll(*core);
        if (notice && core->opened) CheckLine(*core, Why::Notice, NowMs());
        look = core->hungUp && core->opened;
    }
    // Evaluate takes `core.mu` itself, hence the call after the locked block.
    if (look) Evaluate(*core, false);
}

void Driver::HandleInotify() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
        const ssize_t n = read(d_->inotifyFd, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        for (char* p = buf; p < buf + n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(p);
            // Records vary in length: `len` bytes of name follow the fixed part.
            p += sizeof(inotify_event) + ev->len;
            // An overflow record belongs to no watch, so it is handled before the port lookup.
            if (ev->mask & IN_Q_OVERFLOW) {
                Resync();
                continue;
            }
            std::shared_ptr<PortCore> core;
            {
                std::lock_guard list(d_->listMu);
                auto it = d_->byWd.find(ev->wd);
                if (it != d_->byWd.end()) {
                    auto port = d_->ports.find(it->second);
                    if (port != d_->ports.end()) core = port->second;
                }
            }
            if (!core || !(ev->mask & (IN_OPEN | IN_CLOSE))) continue;
            bool sawOpen = false;
            if (ev->mask & IN_OPEN) {
                std::lock_guard lock(core->mu);
                // ResetSlave may open the slave itself; LastClose counts that open, and its event
                // is used up here instead of being taken for an application's.
                if (core->ignoreOpens > 0) --core->ignoreOpens;
                else sawOpen = true;
            }
            Evaluate(*core, sawOpen);
        }
    }
}

void Driver::Resync() {
    // Events were lost: the masters still know whether anyone has their port open.
    for (auto& core : Snapshot()) {
        {
            std::lock_guard lock(core->mu);
            // The events this count was waiting for may be among the lost ones. Left standing, it
            // would swallow an application's next open.
            core->ignoreOpens = 0;
        }
        Evaluate(*core, false);
    }
}

void Driver::Evaluate(PortCore& core, bool sawOpen) {
    {
        std::lock_guard lock(core.mu);
        if (core.id == 0 || core.masterFd < 0) return;
        const bool held = SlaveHeld(core.masterFd);
        // An open seen in the events counts even when that application has already gone.
        if (!core.opened && (held || sawOpen)) FirstOpen(core);
        // After a short open and close, `sawOpen` is true but `held` is false: FirstOpen has just
        // posted the open, and the code goes on to the close, so both are reported in order.
        if (!core.opened || held) return;
        core.opened = false;
        ++core.openSeq;
        core.cv.notify_all();
        core.Wake();
    }
    // LastClose locks `writeMu` before `core.mu`, so `core.mu` has to be released first.
    LastClose(core);
}

// Needs `core.mu` held. Clearing `hungUp` lets UpdatePoll watch the master again, and the open is
// posted before any line settings that CheckLine finds.
void Driver::FirstOpen(PortCore& core) {
    core.opened = true;
    ++core.openSeq;
    core.hungUp = false;
    core.cv.notify_all();
    Post(core, {PortEvent::OpenClose, 1});
    UpdatePoll(core);
    CheckLine(core, Why::Open, NowMs());
}

void Driver::LastClose(PortCore& core) {
    // Writers saw `opened` drop; wait for the one inside WriteData to leave before flushing.
    std::lock_guard writer(core.writeMu);
    std::lock_guard lock(core.mu);
    // Both locks were free for a moment, so the port may have been detached or changed since
    // Evaluate looked.
    if (core.id == 0 || core.masterFd < 0 || core.opened) return;
    bool notice = false;
    // Takes in the application's last bytes before the slave is reset.
    if (!core.paused) ReadMaster(core, &notice);
    bool peerOpened = false;
    ResetSlave(core.masterFd, &peerOpened);
    if (peerOpened) ++core.ignoreOpens;
    const bool again = SlaveHeld(core.masterFd);
    // The raw settings are put back only while nobody holds the slave; otherwise they could
    // overwrite what a new program has just set.
    if (!again) RestoreRaw(core.masterFd);
    core.rearmAtMs = 0;
    // If the port was reopened meanwhile, the sink gets this close first and then the open from
    // FirstOpen.
    Post(core, {PortEvent::OpenClose, 0});
    // Someone opened the port while we reset it.
    if (again) FirstOpen(core);
    UpdatePoll(core);
}

void Driver::Timers(int64_t now) {
    const bool tick = now >= d_->nextTickMs;
    if (tick) d_->nextTickMs = now + kTickMs;
    for (auto& core : Snapshot()) {
        // A quick look without the lock to skip closed ports; the state is tested again below once
        // the lock is held.
        if (!core->opened.load()) continue;
        const int64_t rearm = core->rearmAtMs.load();
        const bool rearmDue = rearm > 0 && now >= rearm;
        if (!tick && !rearmDue) continue;
        {
            std::lock_guard lock(core->mu);
            if (core->id == 0 || core->masterFd < 0 || !core->opened) continue;
            CheckLine(*core, rearmDue ? Why::Rearm : Why::Tick, now);
        }
        // A close whose hang-up the poll set could not report (the buffer was full).
        if (tick) Evaluate(*core, false);
    }
}

// Needs `core.mu` held. Events are posted for values that differ from the last ones stored, so
// repeated checks of unchanged settings stay silent.
void Driver::CheckLine(PortCore& core, Why why, int64_t now) {
    LineSettings ls;
    if (!ReadLineSettings(core.masterFd, ls)) return;
    // Speed 0 means "hang up", not a rate to pass on.
    if (ls.baud > 0 && ls.baud != core.baud.load()) {
        core.baud = ls.baud;
        Post(core, {PortEvent::BaudRate, ls.baud});
    }
    if (ls.stopBits != core.stopBits.load() || ls.parity != core.parity.load()) {
        core.stopBits = ls.stopBits;
        core.parity = ls.parity;
        Post(core, {PortEvent::LineControl, ls.stopBits, ls.parity, 8});
    }
    // EXTPROC turns off canonical mode and XON/XOFF: only while the application is raw.
    if (!ls.raw) {
        if (ls.extproc) SetExtproc(core.masterFd, false);
        core.rearmAtMs = 0;
    } else if (!ls.extproc) {
        // Arm again only after a quiet spell: our read-modify-write must not undo a change
        // the application makes in the same instant.
        if (why == Why::Notice || why == Why::Open || ls.fingerprint != core.lastFingerprint) {
            // A notice at 1000 ms sets the rearm to 1050. If the check at 1050 finds another
            // fingerprint, it moves to 1100; a timer check that finds the same one turns EXTPROC
            // on.
            core.rearmAtMs = now + kSettleMs;
        } else {
            SetExtproc(core.masterFd, true);
            core.rearmAtMs = 0;
        }
    } else {
        core.rearmAtMs = 0;
    }
    core.lastFingerprint = ls.fingerprint;
}

}  // namespace zelk::pty
