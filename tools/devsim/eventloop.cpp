#include "tools/devsim/eventloop.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace devsim {

namespace {
constexpr uint64_t kSignalId = 0;  // watch ids start at 1
constexpr int kBatch = 64;
}  // namespace

EventLoop::EventLoop() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) ThrowErrno("sigprocmask");
    signals_ = Fd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signals_) ThrowErrno("signalfd");
    epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) ThrowErrno("epoll_create1");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kSignalId;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, signals_.get(), &ev) != 0) ThrowErrno("epoll_ctl");
}

void EventLoop::add(int fd, uint32_t events, Handler handler) {
    if (idByFd_.count(fd)) throw std::logic_error("descriptor watched twice");
    const uint64_t id = nextId_++;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) ThrowErrno("epoll_ctl add");
    watches_[id] = Watch{fd, events, std::make_shared<Handler>(std::move(handler))};
    idByFd_[fd] = id;
}

void EventLoop::modify(int fd, uint32_t events) {
    auto it = idByFd_.find(fd);
    if (it == idByFd_.end()) return;
    Watch& w = watches_.at(it->second);
    if (w.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = it->second;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) != 0) ThrowErrno("epoll_ctl mod");
    w.events = events;
}

void EventLoop::remove(int fd) {
    auto it = idByFd_.find(fd);
    if (it == idByFd_.end()) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    watches_.erase(it->second);
    idByFd_.erase(it);
}

EventLoop::TimerId EventLoop::addTimer(std::chrono::milliseconds delay, std::function<void()> fn) {
    const TimerId id = nextTimer_++;
    const Clock::time_point due = Clock::now() + delay;
    timers_.emplace(std::make_pair(due, id), std::move(fn));
    timerDeadlines_.emplace(id, due);
    return id;
}

void EventLoop::cancelTimer(TimerId id) {
    auto it = timerDeadlines_.find(id);
    if (it == timerDeadlines_.end()) return;
    timers_.erase(std::make_pair(it->second, id));
    timerDeadlines_.erase(it);
}

int EventLoop::waitTimeoutMs() const {
    if (timers_.empty()) return -1;
    const auto left = timers_.begin()->first.first - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up: waking a little early would only mean a second, empty wait.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

void EventLoop::fireDueTimers() {
    const Clock::time_point now = Clock::now();
    // Only timers due now: one that a callback adds with no delay waits for the next round,
    // so the descriptors are not starved.
    std::vector<TimerId> due;
    for (auto it = timers_.begin(); it != timers_.end() && it->first.first <= now; ++it)
        due.push_back(it->first.second);
    for (TimerId id : due) {
        if (stopped_) return;
        auto d = timerDeadlines_.find(id);
        if (d == timerDeadlines_.end()) continue;  // cancelled by an earlier callback
        auto node = timers_.extract(std::make_pair(d->second, id));
        timerDeadlines_.erase(d);
        node.mapped()();
    }
}

int EventLoop::run() {
    stopped_ = false;
    epoll_event events[kBatch];
    while (!stopped_) {
        const int n = ::epoll_wait(epoll_.get(), events, kBatch, waitTimeoutMs());
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno("epoll_wait");
        }
        fireDueTimers();
        for (int i = 0; i < n && !stopped_; ++i) {
            const uint64_t id = events[i].data.u64;
            if (id == kSignalId) {
                signalfd_siginfo info{};
                if (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                    return static_cast<int>(info.ssi_signo);
                continue;
            }
            auto it = watches_.find(id);
            if (it == watches_.end()) continue;  // removed by an earlier handler of this batch
            // Keep the handler alive while it runs: it may remove its own watch.
            std::shared_ptr<Handler> handler = it->second.handler;
            (*handler)(events[i].events);
        }
    }
    return 0;
}

}  // namespace devsim
