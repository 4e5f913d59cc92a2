#include "vsport/pty_driver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace zelk::pty {

namespace {

constexpr uint64_t kWakeTag = 0;
constexpr uint64_t kInotifyTag = 1;
constexpr uint64_t kFirstPortId = 2;
// A packet-mode read returns a control byte, or 0x00 plus up to 4095 data bytes.
constexpr size_t kPacket = 4096;
constexpr size_t kResumeRoom = PortCore::kRxCapacity / 2;
constexpr int64_t kTickMs = 250;     // line settings compare while a port is open
constexpr int64_t kSettleMs = 50;    // quiet time before EXTPROC is armed again
constexpr int kCatchUpMs = 1000;
constexpr int64_t kReleaseWaitMs = 20;  // a closed slave's release lags its close event

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::atomic<size_t> gRingBytes{0};

}  // namespace

size_t ByteRing::BytesHeld() { return gRingBytes.load(); }

void ByteRing::Release() {
    if (!buf_ || size_ != 0) return;
    buf_.reset();
    head_ = 0;
    gRingBytes -= cap_;
}

void ByteRing::push(const char* data, size_t n) {
    if (n == 0) return;
    if (!buf_) {
        // Not zero-filled: only the pages that bytes reach are ever touched.
        buf_.reset(new char[cap_]);
        gRingBytes += cap_;
    }
    size_t tail = (head_ + size_) % cap_;
    const size_t first = std::min(n, cap_ - tail);
    std::memcpy(buf_.get() + tail, data, first);
    std::memcpy(buf_.get(), data + first, n - first);
    size_ += n;
}

size_t ByteRing::pop(char* out, size_t max) {
    const size_t n = std::min(max, size_);
    if (n == 0) return 0;
    const size_t first = std::min(n, cap_ - head_);
    std::memcpy(out, buf_.get() + head_, first);
    std::memcpy(out + first, buf_.get(), n - first);
    head_ = (head_ + n) % cap_;
    size_ -= n;
    if (size_ == 0) head_ = 0;
    return n;
}

PortCore::PortCore() = default;

PortCore::~PortCore() {
    if (masterFd >= 0) close(masterFd);
    if (const int fd = wakeFd_.load(); fd >= 0) close(fd);
}

int PortCore::WakeFd() {
    std::lock_guard lock(mu);
    if (wakeFd_.load() < 0) wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return wakeFd_.load();
}

void PortCore::Wake() {
    const int fd = wakeFd_.load();
    if (fd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
}

void PortCore::DrainWake() {
    const int fd = wakeFd_.load();
    if (fd < 0) return;
    uint64_t v;
    [[maybe_unused]] ssize_t n = read(fd, &v, sizeof v);
}

struct Driver::Impl {
    int epfd = -1;
    int inotifyFd = -1;
    int wakeFd = -1;
    int initErr = 0;
    std::atomic<bool> stop{false};
    std::thread thread;

    std::mutex listMu;
    uint64_t nextId = kFirstPortId;
    std::unordered_map<uint64_t, std::shared_ptr<PortCore>> ports;
    std::unordered_map<int, uint64_t> byWd;
    // Driver thread only: the ports that may be open (a closed or removed one is dropped when
    // met) and those whose watch must be made again. The timers visit these, not every port.
    std::unordered_set<uint64_t> openIds;
    std::unordered_set<uint64_t> rewatch;

    struct Event {
        int wd;
        uint32_t mask;
    };
    std::vector<Event> events;   // driver thread: inotify events read, from `next` not yet handled
    size_t next = 0;
    std::atomic<bool> handling{false};   // events were read and are not all handled yet

    int64_t nextTickMs = 0;

    std::mutex settleMu;
    std::condition_variable settleCv;
    uint64_t settleAsked = 0, settleDone = 0;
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
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(d_->wakeFd, &one, sizeof one);
        d_->thread.join();
    }
    for (int fd : {d_->epfd, d_->inotifyFd, d_->wakeFd})
        if (fd >= 0) close(fd);
}

bool Driver::Settle(int timeoutMs) {
    if (d_->initErr || std::this_thread::get_id() == d_->thread.get_id()) return false;
    std::unique_lock lock(d_->settleMu);
    const uint64_t want = ++d_->settleAsked;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(d_->wakeFd, &one, sizeof one);
    return d_->settleCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return d_->settleDone >= want; });
}

void Driver::CatchUp() {
    if (d_->initErr || std::this_thread::get_id() == d_->thread.get_id()) return;
    pollfd p{d_->inotifyFd, POLLIN, 0};
    if (d_->handling.load() || (poll(&p, 1, 0) > 0 && (p.revents & POLLIN))) Settle(kCatchUpMs);
}

int Driver::Attach(const std::shared_ptr<PortCore>& core) {
    if (d_->initErr) return d_->initErr;
    const QByteArray node = core->devicePath.toLocal8Bit();
    const int wd = inotify_add_watch(d_->inotifyFd, node.constData(), IN_OPEN | IN_CLOSE);
    if (wd < 0) return errno;
    std::lock_guard list(d_->listMu);
    const uint64_t id = d_->nextId++;
    d_->ports[id] = core;
    d_->byWd[wd] = id;
    core->wd = wd;
    std::lock_guard lock(core->mu);
    core->id = id;
    core->descriptors = 0;
    UpdatePoll(*core);
    return 0;
}

void Driver::Detach(const std::shared_ptr<PortCore>& core) {
    std::lock_guard list(d_->listMu);
    std::lock_guard lock(core->mu);
    if (core->id == 0) return;
    d_->ports.erase(core->id);
    if (core->inPoll) epoll_ctl(d_->epfd, EPOLL_CTL_DEL, core->masterFd, nullptr);
    core->inPoll = false;
    core->id = 0;
    if (core->wd >= 0) inotify_rm_watch(d_->inotifyFd, core->wd);
    core->wd = -1;
}

void Driver::UpdatePoll(PortCore& core) {
    const bool want = core.id != 0 && core.masterFd >= 0 && !core.paused && !core.hungUp;
    if (want == core.inPoll) return;
    if (want) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = core.id;
        if (epoll_ctl(d_->epfd, EPOLL_CTL_ADD, core.masterFd, &ev) == 0) core.inPoll = true;
    } else {
        epoll_ctl(d_->epfd, EPOLL_CTL_DEL, core.masterFd, nullptr);
        core.inPoll = false;
    }
}

std::shared_ptr<PortCore> Driver::Find(uint64_t id) {
    std::lock_guard list(d_->listMu);
    auto it = d_->ports.find(id);
    return it == d_->ports.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<PortCore>> Driver::Snapshot() {
    std::lock_guard list(d_->listMu);
    std::vector<std::shared_ptr<PortCore>> out;
    out.reserve(d_->ports.size());
    for (auto& [id, core] : d_->ports) out.push_back(core);
    return out;
}

void Driver::Post(PortCore& core, PortEvent ev) {
    ev.generation = core.generation.load();
    if (core.sink) core.sink(ev);
}

int Driver::NextTimeout(int64_t now) {
    // No open port: nothing to compare, so the thread sleeps until the kernel has news.
    int64_t due = d_->rewatch.empty() ? -1 : d_->nextTickMs;   // watches to be made again
    std::lock_guard list(d_->listMu);
    for (auto id = d_->openIds.begin(); id != d_->openIds.end();) {
        auto it = d_->ports.find(*id);
        if (it == d_->ports.end() || !it->second->opened.load()) {
            id = d_->openIds.erase(id);
            continue;
        }
        ++id;
        if (due < 0) due = d_->nextTickMs;
        const int64_t rearm = it->second->rearmAtMs.load();
        if (rearm > 0) due = std::min(due, rearm);
    }
    if (due < 0) return -1;
    return static_cast<int>(std::clamp<int64_t>(due - now, 0, kTickMs));
}

void Driver::Run() {
    tid_ = gettid();
    pthread_setname_np(pthread_self(), "vsport-driver");
    epoll_event evs[64];
    while (!d_->stop) {
        const int n = epoll_wait(d_->epfd, evs, 64, NextTimeout(NowMs()));
        if (d_->stop) break;
        if (n < 0 && errno != EINTR) break;
        uint64_t settle = 0;
        {
            std::lock_guard lock(d_->settleMu);
            if (d_->settleAsked != d_->settleDone) settle = d_->settleAsked;
        }
        // Whoever waits in Settle needs every event queued before its call handled.
        if (settle) HandleInotify();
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
        // Events that a look-ahead took from the descriptor meanwhile.
        if (d_->next < d_->events.size()) HandleInotify();
        if (settle) {
            std::lock_guard lock(d_->settleMu);
            d_->settleDone = settle;
            d_->settleCv.notify_all();
        }
    }
}

bool Driver::ReadMaster(PortCore& core, bool* notice) {
    char buf[kPacket];
    bool data = false;
    bool eio = false;
    while (core.rx.room() >= kPacket - 1) {
        const ssize_t n = read(core.masterFd, buf, sizeof buf);
        if (n > 0) {
            if (buf[0] == 0) {
                core.rx.push(buf + 1, static_cast<size_t>(n - 1));
                data = data || n > 1;
            } else {
                *notice = true;
                // Only the application's own flushes: ours come while the port is closed.
                const int which = ((buf[0] & TIOCPKT_FLUSHREAD) ? 1 : 0) | ((buf[0] & TIOCPKT_FLUSHWRITE) ? 2 : 0);
                if (which && core.opened.load()) {
                    core.flushes.fetch_or(which);
                    ++core.interruptSeq;
                    core.cv.notify_all();
                }
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EIO: no application has the slave open and nothing is left to read.
        eio = n == 0 || errno != EAGAIN;
        break;
    }
    if (core.rx.room() < kPacket - 1) core.paused = true;
    if (eio) core.hungUp = true;
    if (data) core.cv.notify_all();
    return eio;
}

namespace {

// True while anyone (an application, or our own peer descriptor) has the slave open.
bool SlaveHeld(int masterFd) {
    pollfd p{masterFd, POLLIN, 0};
    return poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
}

}  // namespace

void Driver::ServiceMaster(const std::shared_ptr<PortCore>& core, uint32_t events) {
    bool look = false;
    {
        std::lock_guard lock(core->mu);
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
    if (look) Evaluate(*core);
}

bool Driver::ReadInotify() {
    alignas(inotify_event) char buf[8192];
    bool any = false;
    for (;;) {
        const ssize_t n = read(d_->inotifyFd, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return any;
        }
        for (char* p = buf; p < buf + n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(p);
            p += sizeof(inotify_event) + ev->len;
            d_->events.push_back({ev->wd, ev->mask});
            d_->handling = true;
            any = true;
        }
    }
}

bool Driver::OpenQueued(uint64_t id) {
    auto scan = [&](size_t from) {
        for (size_t j = from; j < d_->events.size(); ++j) {
            if (!(d_->events[j].mask & IN_OPEN)) continue;
            auto it = d_->byWd.find(d_->events[j].wd);
            if (it != d_->byWd.end() && it->second == id) return true;
        }
        return false;
    };
    if (scan(d_->next)) return true;
    // The slave may show a new opener just before its event is queued: look once more.
    const size_t known = d_->events.size();
    return ReadInotify() && scan(known);
}

void Driver::HandleInotify() {
    ReadInotify();
    while (d_->next < d_->events.size()) {
        const Impl::Event ev = d_->events[d_->next++];
        if (ev.mask & IN_Q_OVERFLOW) {
            Resync();
            continue;
        }
        std::shared_ptr<PortCore> core;
        {
            std::lock_guard list(d_->listMu);
            auto it = d_->byWd.find(ev.wd);
            if (it == d_->byWd.end()) continue;
            if (ev.mask & IN_IGNORED) {
                d_->byWd.erase(it);
                continue;
            }
            auto port = d_->ports.find(it->second);
            if (port != d_->ports.end()) core = port->second;
        }
        if (!core) continue;
        if (ev.mask & IN_OPEN) {
            std::lock_guard lock(core->mu);
            if (core->id == 0 || core->masterFd < 0) continue;
            ++core->descriptors;
            // A new opener: the master is not hung up (any more).
            core->hungUp = false;
            // Counts even when that application has already gone again: its close follows.
            if (!core->opened) FirstOpen(*core);
            UpdatePoll(*core);
        }
        if (!(ev.mask & IN_CLOSE)) continue;
        bool held = false;
        {
            std::lock_guard lock(core->mu);
            if (core->id == 0 || core->masterFd < 0 || --core->descriptors > 0) continue;
            core->descriptors = 0;
            if (!core->opened) continue;
            held = SlaveHeld(core->masterFd);
        }
        // Still held after the last counted close: the kernel sends the close event just before
        // it lets go of the terminal, so wait briefly for the hang-up. Otherwise a quick reopen
        // (its open is queued) or opens that were merged.
        if (held && !AwaitRelease(*core)) continue;
        {
            std::lock_guard lock(core->mu);
            if (core->id == 0 || !core->opened) continue;
            core->opened = false;
            ++core->openSeq;
            core->cv.notify_all();
            core->Wake();
        }
        LastClose(*core);
    }
    d_->events.clear();
    d_->next = 0;
    d_->handling = false;
}

bool Driver::AwaitRelease(PortCore& core) {
    // Writers wait meanwhile: nothing goes into a session that may have ended.
    std::lock_guard writer(core.writeMu);
    for (int64_t waited = 0;; ++waited) {
        int fd = -1;
        QByteArray device;
        {
            std::lock_guard list(d_->listMu);
            std::lock_guard lock(core.mu);
            if (core.id == 0 || core.masterFd < 0) return true;
            if (OpenQueued(core.id)) {
                device = core.devicePath.toLocal8Bit();
            } else {
                fd = core.masterFd;
                if (waited >= kReleaseWaitMs) {
                    core.descriptors = 1;
                    return false;
                }
            }
        }
        if (fd < 0) return !HeldBeforeQueuedOpens(core, device);
        pollfd p{fd, 0, 0};
        if (poll(&p, 1, 1) > 0 && (p.revents & POLLHUP)) return true;
    }
}

namespace {

// Open descriptors of the terminal `device` in every process; -1 when a process could not be
// looked at (another user's, without the right to).
int CountHolders(const QByteArray& device) {
    struct stat dev {};
    if (stat(device.constData(), &dev) != 0) return -1;
    DIR* proc = opendir("/proc");
    if (!proc) return -1;
    int count = 0;
    bool complete = true;
    while (const dirent* p = readdir(proc)) {
        if (p->d_name[0] < '1' || p->d_name[0] > '9') continue;
        const QByteArray dir = QByteArray("/proc/") + p->d_name + "/fd";
        DIR* fds = opendir(dir.constData());
        if (!fds) {
            complete = complete && errno == ENOENT;   // gone meanwhile
            continue;
        }
        while (const dirent* f = readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            struct stat st {};
            if (stat((dir + '/' + f->d_name).constData(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == dev.st_rdev)
                ++count;
        }
        closedir(fds);
    }
    closedir(proc);
    return complete ? count : -1;
}

}  // namespace

bool Driver::HeldBeforeQueuedOpens(PortCore& core, const QByteArray& device) {
    // An open is queued while the slave is still held: either the program closed and another
    // opened since (a quick reopen), or a holder whose open event the kernel merged with
    // another's (identical events are merged) stays while others come and go. The holders
    // the queued events do not explain tell which.
    const int holders = CountHolders(device);
    if (holders < 0) return false;   // unknown: taken as a reopen
    std::lock_guard list(d_->listMu);
    std::lock_guard lock(core.mu);
    ReadInotify();
    int opens = 0, closes = 0;
    for (size_t j = d_->next; j < d_->events.size(); ++j) {
        auto it = d_->byWd.find(d_->events[j].wd);
        if (it == d_->byWd.end() || it->second != core.id) continue;
        opens += (d_->events[j].mask & IN_OPEN) != 0;
        closes += (d_->events[j].mask & IN_CLOSE) != 0;
    }
    const int earlier = holders - opens + closes;
    if (earlier <= 0) return false;
    core.descriptors = earlier;
    return true;
}

void Driver::Resync() {
    // Events were lost: the masters still know whether anyone has their port open.
    for (auto& core : Snapshot()) {
        {
            std::lock_guard lock(core->mu);
            if (core->id == 0 || core->masterFd < 0) continue;
            core->descriptors = SlaveHeld(core->masterFd) ? 1 : 0;
        }
        Evaluate(*core);
    }
}

void Driver::Evaluate(PortCore& core) {
    {
        std::lock_guard lock(core.mu);
        if (core.id == 0 || core.masterFd < 0) return;
        const bool held = SlaveHeld(core.masterFd);
        if (held) core.hungUp = false;
        if (!core.opened && held) FirstOpen(core);
        UpdatePoll(core);
        if (!core.opened || held) return;
        core.descriptors = 0;
        core.opened = false;
        ++core.openSeq;
        core.cv.notify_all();
        core.Wake();
    }
    LastClose(core);
}

void Driver::FirstOpen(PortCore& core) {
    core.opened = true;
    ++core.openSeq;
    core.hungUp = false;
    core.cv.notify_all();
    d_->openIds.insert(core.id);
    Post(core, {PortEvent::OpenClose, 1});
    UpdatePoll(core);
    // Every session hears the settings it starts with, even when they are the pty's defaults.
    core.postedBaud = core.postedStopBits = core.postedParity = core.postedFlow = -1;
    CheckLine(core, Why::Open, NowMs());
}

void Driver::LastClose(PortCore& core) {
    // Writers saw `opened` drop; wait for the one inside WriteData to leave before flushing.
    std::lock_guard writer(core.writeMu);
    std::lock_guard list(d_->listMu);
    std::lock_guard lock(core.mu);
    if (core.id == 0 || core.masterFd < 0 || core.opened) return;
    bool notice = false;
    if (!core.paused) ReadMaster(core, &notice);
    // What the program wrote last stays until it is read; an empty buffer goes now.
    core.rx.Release();
    // Our own open of the slave must not look like an application's: the watch listens to
    // nothing else meanwhile (same watch, so events already queued stay valid).
    const QByteArray node = core.devicePath.toLocal8Bit();
    inotify_add_watch(d_->inotifyFd, node.constData(), IN_DELETE_SELF);
    bool peerOpened = false;
    const bool locked = ResetSlave(core.masterFd, &peerOpened) == EBUSY && !peerOpened;
    const int wd = inotify_add_watch(d_->inotifyFd, node.constData(), IN_OPEN | IN_CLOSE);
    if (wd != core.wd) {
        d_->byWd.erase(core.wd);
        core.wd = wd;
        if (wd >= 0) d_->byWd[wd] = core.id;
        else d_->rewatch.insert(core.id);
    }
    const bool again = SlaveHeld(core.masterFd);
    if (!again) {
        // A program that opened, wrote and closed while the node was not watched left no
        // event, only its bytes: they go out like the rest.
        if (!core.paused) ReadMaster(core, &notice);
        RestoreRaw(core.masterFd);
    }
    core.rearmAtMs = 0;
    Post(core, {PortEvent::OpenClose, 0});
    if (locked && !again) Post(core, {PortEvent::Renew});
    // Someone opened the port meanwhile. Its open is counted when its event comes; only an
    // open while the node was not watched has none.
    core.descriptors = again && !OpenQueued(core.id) ? 1 : 0;
    if (again) FirstOpen(core);
    UpdatePoll(core);
}

void Driver::Timers(int64_t now) {
    const bool tick = now >= d_->nextTickMs;
    std::vector<std::shared_ptr<PortCore>> open;
    {
        std::lock_guard list(d_->listMu);
        if (tick) {
            d_->nextTickMs = now + kTickMs;
            // A watch that could not be made again after a close (out of watches): retry.
            for (auto id = d_->rewatch.begin(); id != d_->rewatch.end();) {
                auto it = d_->ports.find(*id);
                PortCore* core = it == d_->ports.end() ? nullptr : it->second.get();
                if (core && core->wd < 0) {
                    core->wd = inotify_add_watch(d_->inotifyFd, core->devicePath.toLocal8Bit().constData(),
                                                 IN_OPEN | IN_CLOSE);
                    if (core->wd >= 0) d_->byWd[core->wd] = *id;
                }
                id = core && core->wd < 0 ? std::next(id) : d_->rewatch.erase(id);
            }
        }
        for (uint64_t id : d_->openIds) {
            auto it = d_->ports.find(id);
            if (it != d_->ports.end()) open.push_back(it->second);
        }
    }
    for (auto& core : open) {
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
        if (tick) Evaluate(*core);
    }
}

void Driver::CheckLine(PortCore& core, Why why, int64_t now) {
    LineSettings ls;
    if (!ReadLineSettings(core.masterFd, ls)) return;
    // Speed 0 means "hang up", not a rate to pass on.
    if (ls.baud > 0) {
        core.baud = ls.baud;
        if (ls.baud != core.postedBaud) {
            core.postedBaud = ls.baud;
            Post(core, {PortEvent::BaudRate, ls.baud});
        }
    }
    core.stopBits = ls.stopBits;
    core.parity = ls.parity;
    core.flow = ls.flow;
    if (ls.stopBits != core.postedStopBits || ls.parity != core.postedParity || ls.flow != core.postedFlow) {
        core.postedStopBits = ls.stopBits;
        core.postedParity = ls.parity;
        core.postedFlow = ls.flow;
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
