#pragma once
// One thread accepts the connections of every listening socket of the process (server mode:
// one listener per port), so that a port whose listener has no client needs no thread.
//
// Threads: Add and Remove from any thread; the accept callbacks run on the hub's thread, one
// at a time. After Remove returns, that registration's callback is not running and never runs
// again. The hub's thread exists only while something is registered.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace zelk {

class TAcceptHub {
public:
    // Gets each accepted socket (non-blocking, close-on-exec); it owns it from then on.
    using OnAccept = std::function<void(int sock)>;

    static TAcceptHub& Instance();

    // Watches `listenSock` (not owned); 0 when it cannot be watched.
    uint64_t Add(int listenSock, OnAccept onAccept);
    void Remove(uint64_t id);
    size_t Count() const;

    ~TAcceptHub();

private:
    TAcceptHub() = default;
    void Run();
    void Signal();
    void AcceptAll(uint64_t id);
    void Rearm();

    struct Entry {
        int sock = -1;
        OnAccept onAccept;
        int64_t restUntilMs = 0;   // out of descriptors: not watched until then
    };
    mutable std::mutex mu_;        // entries_, thread state; held while a callback runs
    std::map<uint64_t, Entry> entries_;
    uint64_t nextId_ = 1;
    int epollFd_ = -1;
    int wakeFd_ = -1;
    bool stop_ = false;
    std::thread thread_;
    std::thread::id threadId_;
};

}  // namespace zelk
