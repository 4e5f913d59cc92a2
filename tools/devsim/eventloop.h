#pragma once
// The simulator's one event loop: epoll over every descriptor of every module, SIGINT and
// SIGTERM through a signalfd, and one-shot timers kept in the loop itself (the epoll wait
// ends at the earliest deadline), so a thousand retry timers cost no descriptor each.
// Single-threaded: everything runs on the thread that calls run().

#include "tools/devsim/sys.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

namespace devsim {

class EventLoop {
public:
    using Handler = std::function<void(uint32_t events)>;

    // Blocks SIGINT and SIGTERM for the process; they are taken by run(). Throws on failure.
    EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Level-triggered watch of `fd` for EPOLLIN/EPOLLOUT; EPOLLERR/EPOLLHUP always come.
    // A handler may add, change or remove any watch, its own included; a removed watch gets
    // no further calls, even from the batch being dispatched. The caller keeps owning fd.
    void add(int fd, uint32_t events, Handler handler);
    // Costs no system call when `events` is what the watch already has.
    void modify(int fd, uint32_t events);
    void remove(int fd);

    using TimerId = uint64_t;  // never 0, so 0 can mean "no timer"
    // Calls `fn` once, on the loop's thread, `delay` from now. A timer may add or cancel
    // timers and watches; a cancelled timer is never called.
    TimerId addTimer(std::chrono::milliseconds delay, std::function<void()> fn);
    void cancelTimer(TimerId id);

    // Runs until stop() or a SIGINT/SIGTERM. Returns the signal number, or 0 after stop().
    int run();
    void stop() { stopped_ = true; }

private:
    struct Watch {
        int fd;
        uint32_t events;
        std::shared_ptr<Handler> handler;
    };
    Fd epoll_;
    Fd signals_;
    bool stopped_ = false;
    uint64_t nextId_ = 1;
    std::unordered_map<uint64_t, Watch> watches_;  // by id, so a reused fd never gets stale events
    std::unordered_map<int, uint64_t> idByFd_;
    using Clock = std::chrono::steady_clock;
    std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> timers_;  // by deadline
    std::unordered_map<TimerId, Clock::time_point> timerDeadlines_;
    TimerId nextTimer_ = 1;

    int waitTimeoutMs() const;
    void fireDueTimers();
};

}  // namespace devsim
