#pragma once
// The small client interface that the client-mode cycle runs over, and its two
// implementations: the raw non-blocking client (TCPIPIntf 1) and the blocking client layer
// (the default).
//
// Threads: the NTS connects, receives and closes; the STN sends; the main thread only sets
// the end point while both workers are paused. Connect runs outside every lock the sender
// takes and puts the new socket in place when the connection is made, so a send never waits
// behind a connect, and every wait ends early when the worker's wake descriptor fires.

#include "net/rawclient.h"
#include "net/tcpclient.h"

#include <QString>
#include <mutex>

namespace zelk {

class TClientLink {
public:
    virtual ~TClientLink() = default;

    // Receive: the peer closed or the connection broke, and everything it sent before has been
    // returned by earlier calls. The link is closed now.
    static constexpr int kClosed = -1;

    virtual void SetEndPoint(const QString& host, int port) = 0;
    virtual QString Host() const = 0;
    virtual int Port() const = 0;

    // Closes any connection, then connects, waiting up to `timeoutMs` (Networktimeout) and
    // ending early once `cancelFd` is readable. Empty on success, else the reason.
    virtual QString Connect(int timeoutMs, int cancelFd) = 0;
    // A connection is in place (no I/O; a peer that has gone shows in Receive and PeerGone).
    virtual bool Connected() const = 0;
    virtual int Socket() const = 0;
    // Zero-wait look at the socket: the peer closed its side or the connection broke.
    bool PeerGone() const { return SockPeerGone(Socket()); }
    // Up to `max` bytes: > 0 read, 0 nothing waiting now, kClosed.
    virtual int Receive(char* buf, int max) = 0;
    // Sends what the socket takes now: the count; `error` 0 (all sent), EAGAIN (no room: wait
    // for POLLOUT on Socket()), else the send error (the link is closed).
    virtual int Send(const char* data, int len, int& error) = 0;
    virtual void Close(bool notifyPeer) = 0;
};

class TRawClientLink final : public TClientLink {
public:
    TZELKTCPIPClient& Client() { return c_; }

    void SetEndPoint(const QString& host, int port) override;
    QString Host() const override { return c_.Host; }
    int Port() const override { return c_.Port; }
    QString Connect(int timeoutMs, int cancelFd) override;
    bool Connected() const override { return c_.IsConnected(); }
    int Socket() const override { return c_.Socket(); }
    int Receive(char* buf, int max) override;
    int Send(const char* data, int len, int& error) override;
    void Close(bool) override { c_.Close(); }

private:
    TZELKTCPIPClient c_;
};

class TBlockingClientLink final : public TClientLink {
public:
    TBlockingClientLink();

    void SetEndPoint(const QString& host, int port) override;
    QString Host() const override { return c_.Host(); }
    int Port() const override { return c_.Port(); }
    QString Connect(int timeoutMs, int cancelFd) override;
    bool Connected() const override { return c_.Socket() >= 0; }
    int Socket() const override { return c_.Socket(); }
    int Receive(char* buf, int max) override;
    int Send(const char* data, int len, int& error) override;
    void Close(bool notifyPeer) override;

private:
    TZELKTcpClient c_;
    std::mutex sendMu_;   // a send never runs on a descriptor that is being closed
};

}  // namespace zelk
