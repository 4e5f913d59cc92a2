/*
 * Runs one outgoing TCP connection as a small state machine on top of the Sock calls. Connect
 * resolves the host, opens a socket and sets the status to connecting; a later Poll turns that
 * into connected, and until then Receive returns with nothing and the sends report ENOTCONN. The
 * socket and status are atomic so that they can be queried without a lock, but they are changed
 * only with both mutexes held.
 */
#include "net/rawclient.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

namespace zelk {

TZELKTCPIPClient::TZELKTCPIPClient() { SockStartup(0x2020); }

TZELKTCPIPClient::~TZELKTCPIPClient() {
    Close();
    SockCleanup();
}

TSockPollResult TZELKTCPIPClient::LastPoll() const {
    std::lock_guard lock(recvMu_);
    return lastPoll_;
}

int64_t TZELKTCPIPClient::ConnectAgeMs() const {
    std::lock_guard lock(recvMu_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connectStart_).count();
}

QString TZELKTCPIPClient::LastErrorText() const {
    std::lock_guard lock(recvMu_);
    return lastError_;
}

// The caller must hold both mutexes. The exchange empties sock_ before the descriptor is closed,
// so a second call finds nothing to close and just sets the status again.
void TZELKTCPIPClient::CloseLocked() {
    int s = sock_.exchange(kInvalidSocket);
    if (s != kInvalidSocket) SockClose(s);
    status_ = st_closed;
}

void TZELKTCPIPClient::Close() {
    std::scoped_lock lock(sendMu_, recvMu_);
    CloseLocked();
}

QString TZELKTCPIPClient::ResolveHostText(const QString& name, int timeoutMs, int cancelFd) {
    uint32_t addr = 0;
    if (ResolveHostAddr(name, addr, timeoutMs, cancelFd) != 0 || addr == 0) return {};
    // The address is in network order, so the bytes in memory are already in reading order: b[0]
    // is the 127 of 127.0.0.1.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&addr);
    return QStringLiteral("%1.%2.%3.%4").arg(b[0]).arg(b[1]).arg(b[2]).arg(b[3]);
}

void TZELKTCPIPClient::Connect() {
    if (status_ == st_connecting) return;
    // Resolving may take a while: not under the locks the senders take.
    const QString address = IsValidIP(Host, 0) ? Host : ResolveHostText(Host, Timeout, CancelFd);
    std::scoped_lock lock(sendMu_, recvMu_);
    // Checked again because another thread may have started a connect while this one was resolving
    // without the locks.
    if (status_ == st_connecting) return;
    CloseLocked();
    int s = kInvalidSocket;
    connectStart_ = std::chrono::steady_clock::now();
    // The host name argument stays empty so that SockConnect does no second lookup under the
    // locks. A name that did not resolve is passed as the address, fails to parse there and comes
    // back as EINVAL.
    const TSockResult r = SockConnect(s, QString(), address.isEmpty() ? Host : address, Timeout, Port);
    if (!r.ok) {
        lastError_ = r.text;
        // Some connect errors leave the descriptor open for the caller, and sock_ does not hold it
        // yet.
        if (s != kInvalidSocket) SockClose(s);
        status_ = st_closed;
        return;
    }
    sock_ = s;
    status_ = st_connecting;
    lastError_.clear();
}

void TZELKTCPIPClient::Poll() {
    std::scoped_lock lock(sendMu_, recvMu_);
    const int s = sock_.load();
    if (s == kInvalidSocket) {
        lastPoll_ = TSockPollResult{};
        status_ = st_closed;
        return;
    }
    lastPoll_ = SockPoll(s);
    if (lastPoll_.error) {
        lastError_ = SockErrorText(lastPoll_.lastError, QStringLiteral("connect"));
        status_ = st_failed;
        CloseLocked();
        return;
    }
    // When the send buffer of a connected socket is full, neither branch applies and the status
    // stays connected.
    if (lastPoll_.writable) status_ = st_connected;
    else if (lastPoll_.lastError == EINPROGRESS) status_ = st_connecting;
    if (lastPoll_.result < 0) {
        if (lastPoll_.lastError == EINPROGRESS) status_ = st_connecting;
        else if (lastPoll_.lastError == 0) status_ = st_failed;
        else CloseLocked();
    }
}

bool TZELKTCPIPClient::Receive(char* buffer, int size, int& count) {
    count = 0;
    std::unique_lock lock(recvMu_);
    const int s = sock_.load();
    if (status_ != st_connected || s == kInvalidSocket) return true;
    int error = 0;
    // A fresh read tells apart a closed peer (0) from stale readiness (EAGAIN).
    const int n = SockReceive(s, buffer, size, count, error);
    if (n > 0) return true;
    count = 0;
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) return true;
    lastError_ = n == 0 ? QString() : SockErrorText(error, QStringLiteral("recv"));
    // Close takes sendMu_ and then recvMu_, so calling it with recvMu_ still held would deadlock.
    lock.unlock();
    Close();
    return n == 0;
}

int TZELKTCPIPClient::Send(const char* data, int length, int& error) { return SendWaiting(data, length, Timeout, error); }

int TZELKTCPIPClient::SendSome(const char* data, int length, int& error) {
    const int sent = SendWaiting(data, length, 0, error);
    // With a stall limit of 0, the ETIMEDOUT from SendWaiting only means that the socket buffer is
    // full.
    if (error == ETIMEDOUT) error = EAGAIN;
    return std::max(sent, 0);
}

int TZELKTCPIPClient::SendWaiting(const char* data, int length, int stallMs, int& error) {
    error = 0;
    // Held through the whole wait so that blocks from two threads cannot mix in the stream. Poll,
    // Close and the final part of Connect wait behind a stalled send.
    std::unique_lock lock(sendMu_);
    const int s = sock_.load();
    if (status_ != st_connected || s == kInvalidSocket) {
        error = ENOTCONN;
        return -1;
    }
    const int sent = SockSendAll(s, data, length, stallMs, error);
    if (error == EAGAIN || error == EWOULDBLOCK) error = ETIMEDOUT;  // the peer took nothing in time
    if (error == 0 || error == ETIMEDOUT) return sent;
    {
        // sendMu_ is already held, so taking recvMu_ here keeps the lock order and meets the
        // precondition of CloseLocked.
        std::lock_guard l(recvMu_);
        lastError_ = SockErrorText(error, QStringLiteral("send"));
        CloseLocked();
    }
    return sent;
}

}  // namespace zelk
