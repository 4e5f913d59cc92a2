#include "transport/clientlink.h"

#include "core/error.h"
#include "transport/extlib.h"

#include <cerrno>
#include <chrono>

namespace zelk {

void TRawClientLink::SetEndPoint(const QString& host, int port) {
    c_.Host = host;
    c_.Port = port;
}

QString TRawClientLink::Connect(int timeoutMs, int cancelFd) {
    using Clock = std::chrono::steady_clock;
    c_.Close();
    c_.Timeout = timeoutMs;
    c_.CancelFd = cancelFd;
    c_.Connect();
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 1));
    while (c_.Status() == TZELKTCPIPClient::st_connecting) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const bool ready = SockWaitWritable(c_.Socket(), static_cast<int>(left), cancelFd);
        c_.Poll();
        if (!ready) break;  // time-out, or the worker is wanted
    }
    if (c_.IsConnected()) return {};
    QString why = c_.LastErrorText();
    c_.Close();
    if (why.isEmpty())
        why = QStringLiteral("Cannot connect to %1:%2: %3").arg(c_.Host).arg(c_.Port).arg(SockSystemMessage(ETIMEDOUT));
    return why;
}

int TRawClientLink::Receive(char* buf, int max) {
    if (!c_.IsConnected()) return kClosed;
    int count = 0;
    const bool ok = c_.Receive(buf, max, count);
    if (!ok || !c_.IsConnected()) return count > 0 ? count : kClosed;
    return count;
}

int TRawClientLink::Send(const char* data, int len, int& error) { return c_.SendSome(data, len, error); }

TBlockingClientLink::TBlockingClientLink() {
    // One block per read, and no more than one block waiting in the client: the rest stays in
    // the socket, so a slow application holds the peer back instead of filling memory.
    c_.SetRecvBufferSize(kTransBufSize);
    c_.SetSendBufferSize(kTransBufSize);
    c_.SetInputLimit(kTransBufSize);
}

void TBlockingClientLink::SetEndPoint(const QString& host, int port) {
    c_.SetHost(host);
    c_.SetPort(port);
}

QString TBlockingClientLink::Connect(int timeoutMs, int cancelFd) {
    Close(false);
    c_.SetConnectTimeout(std::max(timeoutMs, 1));
    c_.SetCancelFd(cancelFd);
    try {
        c_.Connect();  // the client counts as closed until the socket is in place
        return {};
    } catch (const ZelkError& e) {
        return e.message();
    }
}

int TBlockingClientLink::Receive(char* buf, int max) {
    if (c_.InputSize() == 0) c_.Connected();
    const int n = c_.TakeInput(buf, max);
    if (n > 0) return n;
    return c_.Socket() >= 0 ? 0 : kClosed;
}

int TBlockingClientLink::Send(const char* data, int len, int& error) {
    std::lock_guard lock(sendMu_);
    return c_.SendSome(data, len, error);
}

void TBlockingClientLink::Close(bool notifyPeer) {
    std::lock_guard lock(sendMu_);
    c_.Disconnect(notifyPeer);
}

}  // namespace zelk
