#pragma once
// The raw-socket TCP client of client mode: non-blocking connect, zero-wait polls.
//
// Threads: the STN sends, the NTS polls, receives, closes and reconnects, the main thread
// sends header packets. Sends are serialised by one lock, the receive side by another, and
// anything that replaces or closes the socket takes both (send lock first), so no thread
// ever uses a socket another one closed.
//
// Status:  0 closed --Connect--> 2 connecting --Poll writable--> 1 connected
//          2 --Poll error--> 3 failed, then closed (0);  Connect refused at once: stays 0
//          1 --Poll error / failed send / peer gone / Close--> 0

#include "net/sockets.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <mutex>

namespace zelk {

class TZELKTCPIPClient {
public:
    TZELKTCPIPClient();
    ~TZELKTCPIPClient();
    TZELKTCPIPClient(const TZELKTCPIPClient&) = delete;
    TZELKTCPIPClient& operator=(const TZELKTCPIPClient&) = delete;

    // Set by the owner on the main thread while no worker uses the client.
    QString Host;
    int Port = 0;
    int Timeout = 500;  // ms: connect and send stall limit
    int CancelFd = -1;  // readable: a name lookup under way is given up

    enum : uint8_t { st_closed = 0, st_connected = 1, st_connecting = 2, st_failed = 3 };
    uint8_t Status() const { return status_.load(); }
    bool IsConnected() const { return status_.load() == st_connected; }
    TSockPollResult LastPoll() const;
    int Socket() const { return sock_.load(); }
    // Milliseconds since the current connect was started.
    int64_t ConnectAgeMs() const;
    QString LastErrorText() const;

    void Close();
    // Starts a connect unless one is under way; the outcome shows in later polls.
    void Connect();
    void Poll();
    // Takes what is waiting, up to `size` bytes. Returns false on a receive error (the client
    // is then closed); a peer that closed closes the client and gives count 0.
    bool Receive(char* buffer, int size, int& count);
    // Sends the whole block, waiting up to Timeout while the peer takes nothing.
    // Returns the bytes sent; -1 when not connected; sets `error` on failure (ETIMEDOUT: the
    // peer took nothing in time and the client stays open).
    int Send(const char* data, int length, int& error);
    // Sends what the socket takes now, without waiting: the count sent; `error` 0 when all went
    // out, EAGAIN when there is no room for the rest, ENOTCONN when not connected, else the send
    // error (the client is then closed).
    int SendSome(const char* data, int length, int& error);

    static QString ResolveHostText(const QString& name, int timeoutMs = 0, int cancelFd = -1);

private:
    void CloseLocked();
    int SendWaiting(const char* data, int length, int stallMs, int& error);

    mutable std::mutex sendMu_, recvMu_;
    std::atomic<int> sock_{kInvalidSocket};
    std::atomic<uint8_t> status_{st_closed};
    TSockPollResult lastPoll_;
    QString lastError_;
    std::chrono::steady_clock::time_point connectStart_{};
};

}  // namespace zelk
