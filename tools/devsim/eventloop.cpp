#include "tools/devsim/eventloop.h"

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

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

int EventLoop::run() {
    stopped_ = false;
    epoll_event events[kBatch];
    while (!stopped_) {
        const int n = ::epoll_wait(epoll_.get(), events, kBatch, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno("epoll_wait");
        }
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
