/*
 * Takes in connections for many listening sockets on a single thread that sleeps in epoll_wait.
 * Add puts a socket into the epoll set under a fresh id and starts the thread if there is none;
 * Run wakes on readiness and lets AcceptAll hand each new socket to the callback stored under that
 * id. mu_ guards the entries and stays locked during callbacks but not during the wait, so Add and
 * Remove get in while the thread sleeps. To end the thread, stop_ is set and the eventfd
 * signalled, which breaks the wait.
 */
#include "transport/accepthub.h"

#include "net/sockets.h"

#include <cerrno>
#include <chrono>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace zelk {

namespace {
// Connections taken from one listener before the others get their turn.
constexpr int kAcceptBurst = 64;
// Out of descriptors: the listener rests this long instead of waking the hub at once again.
constexpr int kRestMs = 200;

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

TAcceptHub& TAcceptHub::Instance() {
    static TAcceptHub hub;
    return hub;
}

TAcceptHub::~TAcceptHub() {
    // The thread is joined after mu_ is released, because Run has to lock mu_ to see stop_. The
    // descriptors are closed last, when the thread can no longer be waiting on them.
    std::thread t;
    {
        std::lock_guard lock(mu_);
        stop_ = true;
        Signal();
        t = std::move(thread_);
    }
    if (t.joinable()) t.join();
    if (epollFd_ >= 0) ::close(epollFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void TAcceptHub::Signal() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

uint64_t TAcceptHub::Add(int listenSock, OnAccept onAccept) {
    std::unique_lock lock(mu_);
    if (epollFd_ < 0) {
        epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epollFd_ < 0 || wakeFd_ < 0) return 0;
        epoll_event ev{};
        ev.events = EPOLLIN;
        // Id 0 marks the wake descriptor. nextId_ starts at 1, so no listener gets 0 and callers
        // can read it as failure.
        ev.data.u64 = 0;
        if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) return 0;
    }
    const uint64_t id = nextId_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    // mu_ is still held here, so even if a connection is already waiting, the hub thread cannot
    // look the id up before its entry is stored.
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenSock, &ev) != 0) return 0;
    entries_[id] = Entry{listenSock, std::move(onAccept), 0};
    if (!thread_.joinable()) {
        stop_ = false;
        thread_ = std::thread([this] { Run(); });
    }
    return id;
}

void TAcceptHub::Remove(uint64_t id) {
    std::thread ended;
    {
        // Waits for a callback of this registration that is running now.
        std::lock_guard lock(mu_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return;
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second.sock, nullptr);
        entries_.erase(it);
        if (entries_.empty() && thread_.joinable() && std::this_thread::get_id() != threadId_) {
            stop_ = true;
            Signal();
            ended = std::move(thread_);
        }
    }
    if (ended.joinable()) ended.join();
}

size_t TAcceptHub::Count() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

void TAcceptHub::AcceptAll(uint64_t id) {
    // An event fetched just before a Remove can still carry the removed id; it finds no entry and
    // is dropped.
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    // The watch is level-triggered, so connections left over after a full burst are reported again
    // by the next epoll_wait.
    for (int i = 0; i < kAcceptBurst; ++i) {
        int err = 0;
        const int sock = SockAccept(e.sock, err);
        if (sock < 0) {
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // The connection waits in the queue; looking again at once would only spin.
                e.restUntilMs = NowMs() + kRestMs;
                // With events left at 0 the socket stays in the epoll set but no longer reports
                // connections, until Rearm sets EPOLLIN again.
                epoll_event ev{};
                ev.data.u64 = id;
                ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, e.sock, &ev);
            }
            return;
        }
        try {
            e.onAccept(sock);
        } catch (...) {
            ::close(sock);
        }
    }
}

void TAcceptHub::Rearm() {
    const int64_t now = NowMs();
    for (auto& [id, e] : entries_) {
        // Zero means the listener is being watched. A rest set at 1000 ms runs until 1200: at 1199
        // the entry is skipped, at 1200 it is watched again.
        if (e.restUntilMs == 0 || e.restUntilMs > now) continue;
        e.restUntilMs = 0;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, e.sock, &ev);
    }
}

void TAcceptHub::Run() {
    {
        std::lock_guard lock(mu_);
        threadId_ = std::this_thread::get_id();
    }
    std::vector<epoll_event> events(64);
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard lock(mu_);
            if (stop_) break;
            // The wait lasts until the earliest rest ends: with 150 ms and 40 ms left it is 40,
            // with no listener resting it stays -1, which means no limit.
            const int64_t now = NowMs();
            for (const auto& [id, e] : entries_)
                if (e.restUntilMs != 0)
                    timeout = timeout < 0 ? static_cast<int>(std::max<int64_t>(e.restUntilMs - now, 0))
                                          : std::min(timeout, static_cast<int>(std::max<int64_t>(e.restUntilMs - now, 0)));
        }
        const int n = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), timeout);
        if (n < 0 && errno != EINTR) break;
        std::lock_guard lock(mu_);
        if (stop_) break;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == 0) {
                // Reading sets the eventfd's counter back to 0; otherwise it would stay readable
                // and every wait would return at once.
                uint64_t v;
                [[maybe_unused]] ssize_t r = ::read(wakeFd_, &v, sizeof v);
                continue;
            }
            AcceptAll(events[i].data.u64);
        }
        Rearm();
    }
    std::lock_guard lock(mu_);
    threadId_ = {};
}

}  // namespace zelk
