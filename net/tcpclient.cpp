/*
 * Keeps one non-blocking IPv4 connection behind calls that wait by polling. Connect stores a
 * descriptor in fd_ only once the handshake has succeeded; Connected() then drains the socket into
 * input_, from which TakeInput hands bytes out, while Send and SendSome write straight to the
 * socket. A broken connection goes through Lost, which records the reason and lets Drop park the
 * descriptor in dropped_ until a later Connect, Disconnect or the destructor closes it.
 */
#include "net/tcpclient.h"

#include "core/error.h"
#include "net/sockets.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelk {

TZELKTcpClient::~TZELKTcpClient() {
    CloseSocket();
    CloseDropped();
}

QString TZELKTcpClient::Where() const { return QStringLiteral("%1:%2").arg(host_).arg(port_); }

void TZELKTcpClient::CloseSocket() {
    // The exchange hands the descriptor to a single caller, so two calls cannot close the same
    // number twice.
    const int fd = fd_.exchange(kInvalidSocket);
    if (fd >= 0) ::close(fd);
}

void TZELKTcpClient::CloseDropped() {
    const int fd = dropped_.exchange(kInvalidSocket);
    if (fd >= 0) ::close(fd);
}

void TZELKTcpClient::Drop() {
    // Another thread may be inside a send or read on this descriptor: shut the connection
    // down now, close the descriptor only in Disconnect/Connect, so its number is never reused
    // under that thread.
    const int fd = fd_.exchange(kInvalidSocket);
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    // Connect empties dropped_ before it opens a new socket, so an older descriptor is not
    // normally found here; if one is, it is closed instead of leaked.
    const int old = dropped_.exchange(fd);
    if (old >= 0) ::close(old);
}

void TZELKTcpClient::SetLastError(const QString& text) {
    std::lock_guard lock(errMu_);
    lastError_ = text;
}

// Returns a copy made under errMu_, so the text stays valid while another thread sets a new one.
QString TZELKTcpClient::LastError() const {
    std::lock_guard lock(errMu_);
    return lastError_;
}

// Code 0 stands for an orderly end of stream, any other value for an errno.
void TZELKTcpClient::Lost(int code) {
    SetLastError(code == 0 ? QStringLiteral("Connection to %1 closed by the peer").arg(Where())
                           : QStringLiteral("Connection to %1 lost: %2").arg(Where(), SockSystemMessage(code)));
    Drop();
}

void TZELKTcpClient::Connect() {
    CloseDropped();
    if (fd_.load() >= 0) {
        SetLastError(QStringLiteral("Already connected to %1").arg(Where()));
        throw ZelkError(LastError());
    }
    SetLastError(QString());
    int sock = kInvalidSocket;
    // An empty host would otherwise be taken as a bad dotted address; it is a name not found.
    TSockResult r;
    if (host_.trimmed().isEmpty()) r.error = EAI_NONAME;
    else r = SockConnect(sock, host_, QString(), connectTimeout_, port_, cancelFd_);
    // One int carries the reason from either stage, with 0 for connected: an EAI_ code from the
    // lookup, kSockErrPortRange for a port such as 70000, or an errno. SockSystemMessage has a
    // text for each kind.
    int code = r.ok ? 0 : r.error;
    if (r.ok) {
        // Pending: the handshake ends in writability (connected) or an error on the socket.
        const bool woke = SockWaitWritable(sock, connectTimeout_ > 0 ? connectTimeout_ : -1, cancelFd_);
        int soError = 0;
        socklen_t len = sizeof soError;
        // SO_ERROR is read even when the wait failed, so a real cause such as ECONNREFUSED wins;
        // only a wait that ended with no socket error is reported as ETIMEDOUT.
        if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
        code = soError != 0 ? soError : (woke ? 0 : ETIMEDOUT);
    }
    if (code != 0) {
        SockClose(sock);
        SetLastError(QStringLiteral("Cannot connect to %1: %2").arg(Where(), SockSystemMessage(code)));
        throw ZelkError(LastError());
    }
    // Emptied only after success, so unread bytes of the previous connection survive a failed
    // attempt.
    input_.clear();
    inputHead_ = 0;
    fd_.store(sock);
}

void TZELKTcpClient::Disconnect(bool notifyPeer) {
    CloseDropped();
    const int fd = fd_.exchange(kInvalidSocket);
    if (fd < 0) return;
    if (notifyPeer) ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

bool TZELKTcpClient::CheckForGracefulDisconnect() {
    const int fd = fd_.load();
    if (fd < 0) return true;
    const TSockPollResult p = SockPoll(fd);
    if (p.result < 0 || p.error) {
        // An error event without a code becomes ECONNRESET, because Lost would take 0 for an
        // orderly close.
        Lost(p.result < 0 ? p.lastError : (p.lastError != 0 ? p.lastError : ECONNRESET));
    } else if (p.readable) {
        // Peek, so that bytes in front of the end of stream stay for Connected().
        char c;
        const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) Lost(0);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Lost(errno);
    }
    return fd_.load() < 0;
}

bool TZELKTcpClient::Connected() {
    const int fd = fd_.load();
    if (fd >= 0) {
        if (inputHead_ == input_.size()) {
            input_.clear();
            inputHead_ = 0;
        }
        while (InputSize() < inputLimit_) {
            // Near the limit the request shrinks: with 1040000 bytes buffered and a limit of
            // 1048576, min(32768, 8576) asks for 8576, so InputSize() cannot pass the limit.
            const size_t want = static_cast<size_t>(std::min(recvBufferSize_, inputLimit_ - InputSize()));
            const size_t old = input_.size();
            input_.resize(old + want);
            const ssize_t n = ::recv(fd, input_.data() + old, want, MSG_DONTWAIT);
            // Cuts the buffer back to what arrived; a result of -1 restores the old size.
            input_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
            if (n > 0) continue;
            if (n == 0) {
                Lost(0);
                break;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) Lost(errno);
            break;
        }
    }
    return fd_.load() >= 0 || InputSize() > 0;
}

// Taking only moves inputHead_; the front is erased once more than half the vector is spent, so
// small takes do not each shift the rest. With 100 bytes, taking 40 leaves the head at 40; taking
// 20 more gives 60 > 50, and the remaining 40 bytes move to the front.
int TZELKTcpClient::TakeInput(char* dest, int count) {
    const int n = std::clamp(count, 0, InputSize());
    if (n > 0) std::memcpy(dest, input_.data() + inputHead_, static_cast<size_t>(n));
    inputHead_ += static_cast<size_t>(n);
    if (inputHead_ == input_.size()) {
        input_.clear();
        inputHead_ = 0;
    } else if (inputHead_ > input_.size() / 2) {
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(inputHead_));
        inputHead_ = 0;
    }
    return n;
}

QByteArray TZELKTcpClient::TakeInput(int count) {
    // Sized to what will really be taken: a count of 50 with 12 bytes buffered gives 12, a
    // negative count gives an empty array.
    QByteArray out(std::clamp(count, 0, InputSize()), Qt::Uninitialized);
    TakeInput(out.data(), static_cast<int>(out.size()));
    return out;
}

void TZELKTcpClient::ClearInput() {
    input_.clear();
    inputHead_ = 0;
}

void TZELKTcpClient::Send(const char* data, int length) {
    const int fd = fd_.load();
    // Checked before the length, so even an empty block raises when there is no connection.
    if (fd < 0) {
        SetLastError(QStringLiteral("Cannot send to %1: not connected").arg(Where()));
        throw ZelkError(LastError());
    }
    if (length <= 0) return;
    int error = 0;
    const int sent = SockSendAll(fd, data, length, sendTimeout_, error, sendBufferSize_);
    if (error == 0) return;
    if (error == EAGAIN) {
        SetLastError(QStringLiteral("Cannot send to %1: the peer took no data for %2 ms").arg(Where()).arg(sendTimeout_));
        // With nothing sent the stream is still intact and the connection stays open. Drop is
        // called directly because Lost would replace the time-out text.
        if (sent > 0) Drop();
    } else {
        Lost(error);
    }
    throw ZelkError(LastError());
}

int TZELKTcpClient::SendSome(const char* data, int length, int& error) {
    error = 0;
    const int fd = fd_.load();
    if (fd < 0) {
        error = ENOTCONN;
        return 0;
    }
    if (length <= 0) return 0;
    const int sent = SockSendAll(fd, data, length, 0, error, sendBufferSize_);
    if (error != 0 && error != EAGAIN && error != EWOULDBLOCK) Lost(error);
    // Callers need to test for one "no room" code only.
    if (error == EWOULDBLOCK) error = EAGAIN;
    return sent;
}

bool TZELKTcpClient::WaitReadable(int ms) const { return SockWaitReadable(fd_.load(), ms); }

}  // namespace zelk
