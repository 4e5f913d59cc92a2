#pragma once
// The discovery listener: one UDP socket on 0.0.0.0 (broadcast allowed, 128 KiB receive
// buffer) and a thread of its own that reads it. Every datagram that is a device reply
// (344 bytes, type 2) and not one of ours is decoded into a queue; the owner takes the queue
// on its own thread. The thread touches nothing else.
//
// Hand-over: `notify` runs on the listener's thread only when the queue goes from empty to
// not empty, so a flood of replies costs the owner one wake-up per batch it takes, not one per
// datagram. The queue holds at most kMaxQueued replies; more are dropped (and counted) until
// the owner takes them, as the kernel would drop them from a full receive buffer.
//
// Open, Close and the destructor belong to the owner's thread; Send, TakeReplies and the
// counters may be called from any thread.

#include "discovery/musterpacket.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace zelk {

class TMusterListener {
public:
    static constexpr int kReceiveBuffer = 131072;
    static constexpr size_t kMaxQueued = 4096;

    TMusterListener() = default;
    ~TMusterListener();
    TMusterListener(const TMusterListener&) = delete;
    TMusterListener& operator=(const TMusterListener&) = delete;

    // Set before Open. Called on the listener's thread; must not block.
    void SetNotify(std::function<void()> notify) { notify_ = std::move(notify); }

    // Binds 0.0.0.0:port (0: a port the system chooses) and starts the thread. 0 on success,
    // else the errno (EADDRINUSE: the port is taken). An open listener is closed first.
    int Open(uint16_t port);
    // Stops the thread (request, wake, join) and closes the socket. Replies still queued stay.
    void Close();
    bool IsOpen() const { return sock_ >= 0; }
    uint16_t Port() const { return port_; }

    // One datagram to address:port from the listener's socket. 0 or the errno (ENOTCONN when
    // not open, EINVAL for an address that is not dotted IPv4).
    int Send(const QByteArray& datagram, const QString& address, uint16_t port);

    // The replies queued since the last call, in arrival order.
    std::vector<TMusterPacket> TakeReplies();
    // Replies accepted into the queue / dropped because it was full, since Open.
    uint64_t Accepted() const { return accepted_.load(); }
    uint64_t Dropped() const { return dropped_.load(); }
    // Datagrams read of any kind, since Open.
    uint64_t Datagrams() const { return datagrams_.load(); }

private:
    void Run();
    void ReadAll();

    int sock_ = -1;
    int wake_ = -1;  // eventfd: tells the thread to end
    uint16_t port_ = 0;
    std::unordered_set<uint32_t> ownAddresses_;  // network order; read-only while the thread runs
    std::function<void()> notify_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<TMusterPacket> queue_;
    std::atomic<uint64_t> accepted_{0}, dropped_{0}, datagrams_{0};
};

}  // namespace zelk
