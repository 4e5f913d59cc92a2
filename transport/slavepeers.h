#pragma once
// The connected clients of one server-mode port.
//
// Threads: the hub's thread adds clients, the port's network worker reads them, the port's
// serial-to-network thread sends to them, the main thread disconnects them all. A client's
// socket is closed when the last holder lets go of it, so a thread that took a snapshot never
// uses a descriptor that was reused; Drop only shuts the connection down and unlists it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zelk {

class TSlavePeer {
public:
    explicit TSlavePeer(int sock) : sock_(sock) {}
    ~TSlavePeer();
    TSlavePeer(const TSlavePeer&) = delete;
    TSlavePeer& operator=(const TSlavePeer&) = delete;
    int Socket() const { return sock_; }

private:
    int sock_;
};

using TSlavePeerPtr = std::shared_ptr<TSlavePeer>;

class TSlavePeers {
public:
    // Lists a new client. True when no network worker serves the list (it has to be started).
    bool Add(int sock);
    // The clients in connection order; `generation` tells whether the list changed since.
    std::vector<TSlavePeerPtr> Snapshot(uint64_t& generation) const;
    uint64_t Generation() const;
    // Shuts the client's connection down and unlists it (no-op when it is not listed).
    void Drop(const TSlavePeerPtr& peer);
    void DropAll();
    size_t Count() const;
    // The network worker asks before it ends: true (and the worker counts as gone) when the
    // list is empty, so a client added afterwards starts a new one.
    bool ServedOut();
    // The worker did not end after all (it was never started, or was told to end).
    void SetUnserved();

private:
    mutable std::mutex mu_;
    std::vector<TSlavePeerPtr> peers_;
    uint64_t generation_ = 0;
    bool served_ = false;
};

}  // namespace zelk
