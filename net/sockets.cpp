/*
 * Wraps non-blocking IPv4 sockets, name lookup and address text checks in calls that turn failures
 * into codes and texts. SockConnect and SockListen check port and address first, then get a
 * descriptor from SockCreate; a started connect is followed with SockPoll, and data moves through
 * SockSendAll and SockReceive. Waits on a socket go through PollOne, which deals with signals and
 * cancellation. Names pass ResolvedWithoutLookup before the resolver is asked, which may happen on
 * a detached thread that shares a Lookup with its caller.
 */
#include "net/sockets.h"

#include "core/settings.h"
#include "core/strutils.h"

#include <QStringList>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <system_error>
#include <thread>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace zelk {

namespace {

// Requested for both directions before connect(), because TCP settles its window scaling during
// the handshake.
constexpr int kSockBufferBytes = 131072;
// Probes before a silent peer counts as gone; the count Windows uses with the same settings.
constexpr int kKeepAliveProbes = 10;

struct ErrorName {
    int code;
    const char* name;
};

// Linux counterparts of the Winsock codes, by the names the program has always shown.
const ErrorName kErrorNames[] = {
    {EINTR, "WSAEintr"}, {EBADF, "WSAEbadf"}, {EACCES, "WSAEacces"}, {EFAULT, "WSAEfault"},
    {EINVAL, "WSAEinval"}, {EMFILE, "WSAEmfile"}, {EWOULDBLOCK, "WouldBlock"},
    {EINPROGRESS, "InProgress"}, {EALREADY, "Already"}, {ENOTSOCK, "NotSock"},
    {EDESTADDRREQ, "DestAddrReq"}, {EMSGSIZE, "MsgSize"}, {EPROTOTYPE, "ProtoType"},
    {ENOPROTOOPT, "NoProtoOpt"}, {EPROTONOSUPPORT, "ProtoNoSupport"},
    {ESOCKTNOSUPPORT, "SocktNoSupport"}, {EOPNOTSUPP, "OpNotSupp"}, {EPFNOSUPPORT, "PFNoSupport"},
    {EAFNOSUPPORT, "AFNoSupport"}, {EADDRINUSE, "AddrInUse"}, {EADDRNOTAVAIL, "AddrNotAvail"},
    {ENETDOWN, "NetDown"}, {ENETUNREACH, "NetUnreach"}, {ENETRESET, "NetReset"},
    {ECONNABORTED, "ConnAborted"}, {ECONNRESET, "ConnReset"}, {ENOBUFS, "NoBuffs"},
    {EISCONN, "IsConn"}, {ENOTCONN, "NotConn"}, {ESHUTDOWN, "ShutDown"},
    {ETOOMANYREFS, "TooManyRefs"}, {ETIMEDOUT, "TimedOut"}, {ECONNREFUSED, "ConnRefused"},
    {ELOOP, "Loop"}, {ENAMETOOLONG, "NameNotLong"}, {EHOSTDOWN, "HostDown"},
    {EHOSTUNREACH, "HostUnreach"}, {ENOTEMPTY, "NotEmpty"}, {EUSERS, "Users"},
    {EDQUOT, "DQuot"}, {ESTALE, "Stale"}, {EREMOTE, "Remote"},
    {EAI_NONAME, "Host Not Found"}, {EAI_AGAIN, "Host not found - try again"},
    {EAI_FAIL, "Unrecoverable error"}, {EAI_NODATA, "Valid name but no data"},
};

// On Linux errno values are positive and EAI_* codes negative, so the sign tells them apart. The
// port range code is negative too and has to be excluded, or gai_strerror would be asked about it.
bool IsResolverCode(int code) { return code < 0 && code != kSockErrPortRange; }

// Leaves the socket field at -1. A caller that hands over an open socket along with the failure,
// as SockConnect may, has to fill it in afterwards.
TSockResult Failure(int code, const QString& api) {
    TSockResult r;
    r.ok = false;
    r.error = code;
    r.text = SockErrorText(code, api);
    return r;
}

// Keeps errno across the close, so cleaning up does not replace the error that led to it.
void CloseQuietly(int& sock) {
    if (sock >= 0) {
        const int saved = errno;
        ::close(sock);
        errno = saved;
    }
    sock = kInvalidSocket;
}

// poll() of one socket, restarted after signals with the time that is left. With a cancel
// descriptor the wait also ends (result 0) once that one is readable; it is not drained here.
int PollOne(int sock, short events, int timeoutMs, short& revents, int cancelFd = -1) {
    using Clock = std::chrono::steady_clock;
    // Only a positive timeout uses the deadline; 0 and negative values go to poll() unchanged, as
    // "look once" and "no limit".
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    pollfd p[2] = {{sock, events, 0}, {cancelFd, POLLIN, 0}};
    for (;;) {
        int wait = timeoutMs;
        if (timeoutMs > 0) {
            // Rounded up so that the wait is not cut short: with 500 ms asked and 499.9 ms left,
            // poll() gets 500, not 499. A remainder below 1 ms still waits 1 ms instead of turning
            // into a zero-wait look.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = static_cast<int>(std::max<long long>(left, 0));
        }
        const int r = ::poll(p, cancelFd >= 0 ? 2 : 1, wait);
        if (r < 0 && errno == EINTR) continue;
        revents = r > 0 ? p[0].revents : 0;
        // If only the cancel descriptor woke poll(), the socket has no events and the result is 0,
        // just like a time-out. If both are ready the socket wins and the result is 2, so callers
        // must test for > 0 and not for 1.
        return r > 0 && revents == 0 ? 0 : r;
    }
}

// Rounds up and keeps the result in the range Linux accepts for TCP_KEEPIDLE and TCP_KEEPINTVL:
// 1500 ms gives 2, while 0 or a negative value gives 1.
int WholeSeconds(int32_t ms) { return std::clamp((std::max(ms, 0) + 999) / 1000, 1, 32767); }

}  // namespace

TSockResult SockStartup(uint16_t) {
    TSockResult r;
    r.ok = true;
    r.text = QStringLiteral("WSAStartup Ok.");
    return r;
}

TSockResult SockCleanup() {
    TSockResult r;
    r.ok = true;
    r.text = QStringLiteral("WSACleanup Ok.");
    return r;
}

TSockResult SockCreate(int& sock, int type, int protocol) {
    CloseQuietly(sock);
    // Passing the flags to socket() sets them in the same step, so a process forked by another
    // thread cannot inherit the descriptor across an exec in between.
    const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) return Failure(errno, QStringLiteral("socket"));
    sock = fd;
    TSockResult r;
    r.socket = fd;
    r.ok = true;
    r.text = QStringLiteral("InitSocket Ok.");
    return r;
}

// Port and address are checked before a descriptor is made. Each early failure closes the socket
// the caller passed in, as SockCreate does on the normal path, so an old connection does not
// survive a failed attempt.
TSockResult SockConnect(int& sock, const QString& hostName, const QString& address, int timeoutMs,
                        int port, int cancelFd) {
    // Without this check the cast to 16 bits below would silently pick another port: 70000 would
    // become 4464.
    if (port < 1 || port > 65535) {
        CloseQuietly(sock);
        return Failure(kSockErrPortRange, QStringLiteral("connect"));
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (!hostName.isEmpty()) {
        uint32_t addr = 0;
        if (const int rc = ResolveHostAddr(hostName, addr, timeoutMs, cancelFd); rc != 0) {
            CloseQuietly(sock);
            return Failure(rc, QStringLiteral("getaddrinfo"));
        }
        sa.sin_addr.s_addr = addr;
    } else {
        uint32_t addr = 0;
        if (!ParseDottedAddress(address, addr)) {
            CloseQuietly(sock);
            return Failure(EINVAL, QStringLiteral("connect"));
        }
        sa.sin_addr.s_addr = addr;
    }

    TSockResult r = SockCreate(sock, SOCK_STREAM, 0);
    if (!r.ok) return r;

    if (timeoutMs > 0) {
        // The microsecond part of a timeval must stay below one million, hence the split: 1500 ms
        // becomes 1 s and 500000 us.
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    const int bufBytes = kSockBufferBytes;
    ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &bufBytes, sizeof bufBytes);
    ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bufBytes, sizeof bufBytes);

    int rc;
    do {
        rc = ::connect(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (rc < 0 && errno == EINTR);
    // For a pending connect this still returns the ok result of SockCreate, so ok does not mean
    // connected; SockPoll shows the outcome.
    if (rc == 0 || errno == EINPROGRESS) return r;

    // Copied at once, because building the failure text makes calls that may change errno.
    const int code = errno;
    TSockResult f = Failure(code, QStringLiteral("connect"));
    // After any other error the descriptor stays open in `sock`, and the caller has to close it,
    // as TZELKTCPIPClient::Connect does.
    if (code == ETIMEDOUT || code == ECONNREFUSED) CloseQuietly(sock);
    else f.socket = sock;
    return f;
}

TSockResult SockListen(int& sock, const QString& address, int port, int backlog) {
    // The old listener goes first, even if the new arguments turn out bad. Otherwise listening
    // again on the same address and port would fail with EADDRINUSE because of our own socket.
    CloseQuietly(sock);
    if (port < 1 || port > 65535) return Failure(kSockErrPortRange, QStringLiteral("bind"));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    uint32_t addr = 0;
    if (!ParseDottedAddress(address, addr)) return Failure(EINVAL, QStringLiteral("bind"));
    sa.sin_addr.s_addr = addr;
    TSockResult r = SockCreate(sock, SOCK_STREAM, 0);
    if (!r.ok) return r;
    // A port freed a moment ago (connections still in TIME_WAIT) can be listened on again;
    // Linux still refuses a second listener on the same address and port.
    const int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // bind() is what takes SO_REUSEADDR into account, so the option has to be set before this
    // call.
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        const int code = errno;
        CloseQuietly(sock);
        return Failure(code, QStringLiteral("bind"));
    }
    if (::listen(sock, backlog) != 0) {
        const int code = errno;
        CloseQuietly(sock);
        return Failure(code, QStringLiteral("listen"));
    }
    r.text = QStringLiteral("Listen Ok.");
    return r;
}

int SockAccept(int listenSock, int& error) {
    error = 0;
    for (;;) {
        // On Linux an accepted socket does not inherit the non-blocking flag of its listener, so
        // both flags are asked for again here.
        const int fd = ::accept4(listenSock, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        // A connection that went away while it waited in the queue: take the next one.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        error = errno == EWOULDBLOCK ? EAGAIN : errno;
        return kInvalidSocket;
    }
}

TSockResult SockClose(int& sock) {
    TSockResult r;
    if (sock < 0) {
        sock = kInvalidSocket;
        r.error = EBADF;
        r.text = QStringLiteral("Not a valid Socket");
        return r;
    }
    // Linux releases the descriptor even when close reports an error: never retry it.
    const int rc = ::close(sock);
    sock = kInvalidSocket;
    if (rc != 0) return Failure(errno, QStringLiteral("close"));
    r.ok = true;
    r.text = QStringLiteral("Close socket Ok.");
    return r;
}

int SockSend(int sock, const void* data, int length) {
    if (sock < 0) {
        errno = EBADF;
        return -1;
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a send on a broken connection into EPIPE instead of a SIGPIPE that
        // would end the process. The length is held at 0 or above because a negative int would
        // become a huge size_t.
        n = ::send(sock, data, static_cast<size_t>(std::max(length, 0)), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

// Alternates between sending and waiting for room. Of 1000 bytes the first send may take 600, the
// next reports EAGAIN, PollOne waits for POLLOUT, and the rest goes out from offset 600. The count
// is returned on failure as well, so the caller knows where to resume. A length of 0 or less
// returns 0 without an error.
int SockSendAll(int sock, const void* data, int length, int stallTimeoutMs, int& error, int maxChunk) {
    error = 0;
    if (sock < 0) {
        error = EBADF;
        return 0;
    }
    const char* p = static_cast<const char*>(data);
    int sent = 0;
    while (sent < length) {
        int chunk = length - sent;
        if (maxChunk > 0) chunk = std::min(chunk, maxChunk);
        const int n = SockSend(sock, p + sent, chunk);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            error = errno;
            return sent;
        }
        // No room: wait for the peer to take some. An error or hang-up wakes the poll too;
        // the next send then reports it.
        short revents = 0;
        // Without a stall limit r is 0 straight away, so a full buffer takes the same EAGAIN exit
        // as a wait that ran out.
        const int r = stallTimeoutMs > 0 ? PollOne(sock, POLLOUT, stallTimeoutMs, revents) : 0;
        if (r < 0) {
            error = errno;
            return sent;
        }
        if (r == 0) {
            error = EAGAIN;
            return sent;
        }
    }
    return sent;
}

bool SockWritable(int sock) {
    if (sock < 0) return false;
    short revents = 0;
    return PollOne(sock, POLLOUT, 0, revents) > 0 && (revents & (POLLOUT | POLLERR | POLLHUP));
}

int SockPending(int sock, int& count) {
    count = 0;
    if (sock < 0) {
        errno = EBADF;
        return -1;
    }
    int n = 0;
    if (::ioctl(sock, FIONREAD, &n) != 0) return -1;
    count = n;
    return 0;
}

int SockReceive(int sock, void* buffer, int size, int& count, int& error) {
    count = 0;
    error = 0;
    if (sock < 0 || size <= 0) {
        error = sock < 0 ? EBADF : EINVAL;
        return -1;
    }
    // FIONREAD of 0 does not mean "closed": a zero-length read would always return 0. Read
    // with the whole buffer instead, so a 0 result is the peer's end of stream and nothing else.
    int pending = 0;
    int want = size;
    // With 300 bytes pending and room for 4096 the read asks for 300. With 0 pending, or when
    // FIONREAD fails, it asks for all 4096, and recv() itself decides between EAGAIN, end of
    // stream and data that has just arrived.
    if (SockPending(sock, pending) == 0 && pending > 0) want = std::min(pending, size);
    ssize_t n;
    do {
        n = ::recv(sock, buffer, static_cast<size_t>(want), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        error = errno;
        return -1;
    }
    count = static_cast<int>(n);
    return count;
}

TSockPollResult SockPoll(int sock) {
    TSockPollResult res;
    if (sock < 0) {
        res.result = -1;
        res.lastError = EBADF;
        return res;
    }
    short revents = 0;
    const int r = PollOne(sock, POLLIN | POLLOUT | POLLPRI | POLLRDHUP, 0, revents);
    // poll() reports a descriptor that is not open as POLLNVAL with a positive result, not as a
    // failure, so it is turned into EBADF here.
    if (r < 0 || (revents & POLLNVAL)) {
        res.result = -1;
        res.lastError = r < 0 ? errno : EBADF;
        return res;
    }
    res.error = revents & POLLERR;
    // A hang-up counts as readable so that the caller goes on to read and learns of the end of the
    // stream from recv().
    res.readable = revents & (POLLIN | POLLPRI | POLLHUP | POLLRDHUP);
    // A failed connect also reports POLLOUT; it is not a writable connection.
    res.writable = (revents & POLLOUT) && !res.error;
    if (res.error) {
        int soError = 0;
        socklen_t len = sizeof soError;
        // SO_ERROR holds the reason, such as ECONNREFUSED after a refused connect.
        if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &soError, &len) == 0) res.lastError = soError;
    } else if (!res.writable) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // A socket that is neither writable nor broken either has a full send buffer or is still
        // connecting. Only the second has no peer yet, so ENOTCONN marks the pending connect,
        // while a full buffer leaves lastError at 0.
        if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0 && errno == ENOTCONN)
            res.lastError = EINPROGRESS;
    }
    // A connected socket with data waiting and room to send gives 2; a pending connect usually
    // gives 0.
    res.result = int(res.readable) + int(res.writable) + int(res.error);
    return res;
}

bool SockWaitReadable(int sock, int timeoutMs, int cancelFd) {
    if (sock < 0) return false;
    short revents = 0;
    // poll() reports POLLHUP and POLLERR even though they are not asked for. They count as
    // readable because a read then returns at once.
    return PollOne(sock, POLLIN | POLLRDHUP, timeoutMs, revents, cancelFd) > 0 &&
           (revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR));
}

bool SockWaitWritable(int sock, int timeoutMs, int cancelFd) {
    if (sock < 0) return false;
    short revents = 0;
    return PollOne(sock, POLLOUT, timeoutMs, revents, cancelFd) > 0 && (revents & (POLLOUT | POLLHUP | POLLERR));
}

bool SockPeerGone(int sock) {
    if (sock < 0) return true;
    short revents = 0;
    // Only POLLRDHUP is asked for, so waiting data does not wake this poll and cannot hide or
    // imitate a closed peer. Hang-up and error are reported by poll() unasked.
    if (PollOne(sock, POLLRDHUP, 0, revents) < 0) return true;
    return (revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool ParseDottedAddress(const QString& text, uint32_t& addr) {
    addr = 0;
    QStringList parts;
    SplitFields(text, parts, QLatin1Char('.'), QLatin1Char(' '), true);
    if (parts.size() != 4) return false;
    uint32_t host = 0;
    for (const QString& p : parts) {
        int32_t v = -1;
        if (!StrToIntOK(p, v) || v < 0 || v > 255) return false;
        host = (host << 8) | static_cast<uint32_t>(v);
    }
    addr = htonl(host);
    return true;
}

namespace {

// Dotted text and what is never a name; true when `rc` is the answer.
bool ResolvedWithoutLookup(const QString& name, uint32_t& addr, int& rc) {
    addr = 0;
    rc = 0;
    // A dotted address is taken as the checks read it (decimal parts); the resolver would read
    // "010" as octal and "127.1" as 127.0.0.1, so digits-and-dots text never goes to it.
    if (ParseDottedAddress(name, addr)) return true;
    const QString trimmed = name.trimmed();
    // The answer for empty text and for digits-and-dots text such as "10.1", which must not reach
    // the resolver. For a real name such as "10.host" the function returns false, and the caller
    // ignores this value and starts a lookup.
    rc = EAI_NONAME;
    if (trimmed.isEmpty()) return true;
    return std::all_of(trimmed.begin(), trimmed.end(), [](QChar c) {
        return c.isDigit() || c == QLatin1Char('.') || c == QLatin1Char(' ');
    });
}

int SystemLookup(const QByteArray& host, uint32_t& addr) {
    addr = 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.constData(), nullptr, &hints, &list);
    // EAI_SYSTEM only says that the reason is in errno. Returning the positive errno lets
    // SockSystemMessage choose the right message function.
    if (rc != 0) return rc == EAI_SYSTEM ? errno : rc;
    // The hints limit the list to IPv4, which is why the cast to sockaddr_in holds. Only the first
    // entry is used.
    if (list && list->ai_addr) addr = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(list);
    // An answer without a usable address becomes an error, so a 0 from this function goes with a
    // non-zero address.
    return addr != 0 ? 0 : EAI_NODATA;
}

// One lookup on a thread of its own, so that the caller can stop waiting for it. The state
// outlives whichever side finishes first.
struct Lookup {
    Lookup() : done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    // Runs when the last shared_ptr goes, so a lookup thread that finishes late still writes to
    // its own eventfd and not to a reused descriptor number.
    ~Lookup() {
        if (done >= 0) ::close(done);
    }
    const int done;
    std::atomic<int> rc{EAI_AGAIN};
    std::atomic<uint32_t> addr{0};
};

}  // namespace

int ResolveHostAddr(const QString& name, uint32_t& addr) {
    int rc = 0;
    if (ResolvedWithoutLookup(name, addr, rc)) return rc;
    return SystemLookup(name.trimmed().toUtf8(), addr);
}

// Waits for the lookup thread, the time limit or the cancel descriptor, whichever comes first.
// After a time-out or a cancel `addr` is still 0 from ResolvedWithoutLookup.
int ResolveHostAddr(const QString& name, uint32_t& addr, int timeoutMs, int cancelFd, const TLookupFn& lookup) {
    int rc = 0;
    if (ResolvedWithoutLookup(name, addr, rc)) return rc;
    const QByteArray host = name.trimmed().toUtf8();
    const TLookupFn fn = lookup ? lookup : TLookupFn(SystemLookup);
    // With neither a limit nor a cancel descriptor there is nothing to give up on, so the lookup
    // runs on the calling thread.
    if (cancelFd < 0 && timeoutMs <= 0) return fn(host, addr);
    auto state = std::make_shared<Lookup>();
    if (state->done < 0) return errno;
    try {
        // Everything is captured by value because the thread may outlive this call; a reference to
        // `addr` or `host` would then dangle.
        std::thread([state, host, fn] {
            uint32_t a = 0;
            state->rc = fn(host, a);
            state->addr = a;
            const uint64_t one = 1;
            // Signalled last: once the waiting side sees the eventfd readable, both rc and addr
            // have been stored.
            [[maybe_unused]] ssize_t n = ::write(state->done, &one, sizeof one);
        }).detach();
    } catch (const std::system_error& e) {
        // std::thread throws when the system cannot start another thread. The callers expect a
        // code, so the exception ends here.
        return e.code().value();
    }
    pollfd p[2] = {{state->done, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    int n = 0;
    do {
        n = ::poll(p, cancelFd >= 0 ? 2 : 1, timeoutMs > 0 ? timeoutMs : -1);
    } while (n < 0 && errno == EINTR);
    // The result is looked at first, so a lookup that finishes together with a cancel still
    // counts. Without it, n of 0 means the time ran out.
    if (!(p[0].revents & POLLIN)) return n == 0 ? ETIMEDOUT : ECANCELED;
    addr = state->addr;
    return state->rc;
}

uint32_t ResolveHostAddr(const QString& name) {
    uint32_t addr = 0;
    ResolveHostAddr(name, addr);
    // The reason is dropped; a failed lookup leaves `addr` at 0.
    return addr;
}

// Takes the first table entry with this code. ECONNREFUSED gives "Error: [111] - [ConnRefused]" in
// the default format, and EAGAIN shows as "WouldBlock" because Linux gives both names the same
// number.
QString SockErrorName(int code, const QString& format) {
    const auto it = std::find_if(std::begin(kErrorNames), std::end(kErrorNames),
                                 [code](const ErrorName& e) { return e.code == code; });
    if (it == std::end(kErrorNames)) return {};
    const QString fmt = format.isEmpty() ? QStringLiteral("Error: [%d] - [%s]") : format;
    // Only %d, %s and %% are filled, so a caller's format can never read past its arguments.
    QString out;
    for (qsizetype i = 0; i < fmt.size(); ++i) {
        if (fmt.at(i) == QLatin1Char('%') && i + 1 < fmt.size()) {
            const QChar c = fmt.at(i + 1);
            if (c == QLatin1Char('d')) { out += QString::number(code); ++i; continue; }
            if (c == QLatin1Char('s')) { out += QString::fromLatin1(it->name); ++i; continue; }
            if (c == QLatin1Char('%')) { out += QLatin1Char('%'); ++i; continue; }
        }
        // A "%" at the end of the format or before another letter is copied as it stands, so
        // "100%" stays "100%".
        out += fmt.at(i);
    }
    return out;
}

QString SockSystemMessage(int code) {
    QString text;
    if (code == kSockErrPortRange) {
        text = QStringLiteral("Port number out of range (1 to 65535)");
    } else if (IsResolverCode(code)) {
        text = QString::fromLocal8Bit(::gai_strerror(code));
    } else {
        char buf[256];
        // This is the GNU form of strerror_r, which may return a fixed string and leave `buf`
        // untouched, so the returned pointer has to be used.
        text = QString::fromLocal8Bit(::strerror_r(code, buf, sizeof buf));
    }
    while (!text.isEmpty() && (text.back().unicode() < '!' || text.back() == QLatin1Char('.')))
        text.chop(1);
    return text;
}

// Codes missing from the table, such as EPIPE, fall back to the system message: "Socket error:
// Error: [32] - [Broken pipe], on API 'send'".
QString SockErrorText(int code, const QString& api) {
    QString what = SockErrorName(code);
    if (what.isEmpty())
        what = QStringLiteral("Error: [%1] - [%2]").arg(code).arg(SockSystemMessage(code));
    // Both values go into a single arg() call, so a "%1" or "%2" inside the message or API name is
    // not taken for a placeholder.
    return QStringLiteral("Socket error: %1, on API '%2'").arg(what, api);
}

bool IsValidIP(const QString& text, int mode) {
    // These two texts would fail the checks below, the first for its leading 0 and the second for
    // having four parts of 255.
    if (mode == 1 && (text == QLatin1String("0.0.0.0") || text == QLatin1String("255.255.255.255")))
        return true;
    QStringList parts;
    SplitFields(text, parts, QLatin1Char('.'), QLatin1Char(' '), true);
    if (parts.size() < 4) return false;
    int zeros = 0, full = 0, other = 0;
    bool lastZero = false;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        int32_t v = -1;
        if (!StrToIntOK(parts.at(i), v) || v < 0 || v > 255) return false;
        if (i == 0 && v == 0) return false;
        if (v == 0) ++zeros;
        else if (v == 255) ++full;
        else ++other;
        lastZero = v == 0;
    }
    if (mode != 4 && (zeros >= 4 || full >= 4)) return false;
    if (mode == 0 || mode == 5) return other > 0 && full == 0 && !lastZero;
    return true;
}

bool IsValidPort(const QString& text, int& port) {
    port = 0;
    int32_t v = 0;
    if (!StrToIntOK(text, v) || v < 1 || v > 999999) return false;
    port = v;
    return true;
}

// The outputs are cleared first and filled only after both parts have passed, so a failure does
// not leave an address without its port.
bool ParseIPPort(const QString& text, QString& address, int& port, int mode) {
    address.clear();
    port = 0;
    QString host, portText;
    SplitNameValue(text, host, portText, QLatin1Char(':'));
    host = host.trimmed();
    portText = portText.trimmed();
    if (host.isEmpty() || portText.isEmpty()) return false;
    if (mode != 5 && !IsValidIP(host, mode)) return false;
    int p = 0;
    if (!IsValidPort(portText, p)) return false;
    address = host;
    port = p;
    return true;
}

bool LineParamsValid(const TVSPInfo& info) { return VSPLineParamsValid(info); }

bool ApplyKeepAlive(int sock) {
    return ApplyKeepAlive(sock, GlobalBool("enablekeepalive"), GlobalInt("keepalivetime"), GlobalInt("keepaliveinterval"));
}

// When switched off, the socket is left as it is; keep-alive that is already on is not turned off.
// The calls below stop at the first option refused, and those set before it stay in force.
bool ApplyKeepAlive(int sock, bool enabled, int timeMs, int intervalMs) {
    if (!enabled) return false;
    if (sock < 0) return false;
    const int on = 1;
    const int idle = WholeSeconds(timeMs);
    const int interval = WholeSeconds(intervalMs);
    const int probes = kKeepAliveProbes;
    // No TCP_USER_TIMEOUT: the kernel would also end a connection whose peer is alive but
    // reads nothing (a zero window) once the limit passed, with the data in flight. A peer that
    // dies while data waits is found by SockSendLooksDead instead.
    return ::setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
           ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
           ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
           ::setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
}

int SockOutstanding(int sock) {
    int n = 0;
    // A failed query also gives 0, so 0 alone does not prove that the peer has received
    // everything.
    return sock >= 0 && ::ioctl(sock, SIOCOUTQ, &n) == 0 ? n : 0;
}

int KeepAliveLimitMs(int timeMs, int intervalMs) {
    // Uses the same rounding as ApplyKeepAlive, so the result matches what the kernel was given:
    // 7200 ms idle and 1000 ms interval make 8 + 1 x 10 = 18 s, returned as 18000.
    return (WholeSeconds(timeMs) + WholeSeconds(intervalMs) * kKeepAliveProbes) * 1000;
}

bool SockSendLooksDead(int sock, int limitMs) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (sock < 0 || ::getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    // Only these two states are judged. In CLOSE_WAIT the peer has ended its own sending but still
    // has to acknowledge ours.
    if (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT) return false;
    // A live peer acknowledges what it received, and answers each window probe before the next
    // one goes out (the kernel counts unanswered probes). Silence on both is a dead peer.
    const bool waiting = info.tcpi_unacked > 0 || info.tcpi_probes > 1;
    // The kernel gives the time since the last acknowledgement in milliseconds. With a limit of
    // 18000, unacknowledged data and 20000 ms of silence give true, while an idle connection with
    // the same silence gives false because nothing is waiting. A negative limit counts as 0 rather
    // than wrapping to a huge unsigned value.
    return waiting && info.tcpi_last_ack_recv > static_cast<uint32_t>(std::max(limitMs, 0));
}

}  // namespace zelk
