#pragma once
// Loopback peers for socket tests, written on plain POSIX calls so that the code under test
// is never checked against itself. Every wait has a deadline; ports are bound as 0 and read back.

#include "testing/testsupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace zelk::testpeer {

// Owns one descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept { reset(o.release()); return *this; }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { int f = fd_; fd_ = -1; return f; }
    void reset(int fd = -1) { if (fd_ >= 0) ::close(fd_); fd_ = fd; }
private:
    int fd_;
};

inline int ScaledMs(int ms) { return static_cast<int>(ms * zelk::testing::TimeScale()); }

inline sockaddr_in Loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

inline int BoundPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// A TCP socket bound to 127.0.0.1:0. With `backlog` >= 0 it listens; without, connects to its
// port are refused. `rcvbuf` > 0 shrinks the receive buffer (accepted sockets inherit it).
inline Fd BindLoopback(int& port, int backlog = 8, int rcvbuf = 0) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (rcvbuf > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa = Loopback(0);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fd();
    if (backlog >= 0 && ::listen(fd.get(), backlog) != 0) return Fd();
    port = BoundPort(fd.get());
    return fd;
}

// A free loopback port with nothing listening on it.
inline int UnusedPort() {
    int port = 0;
    Fd f = BindLoopback(port, -1);
    return port;
}

// A blocking connected socket, or -1.
inline Fd AcceptOne(int listenFd, int timeoutMs = 5000) {
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, ScaledMs(timeoutMs)) <= 0) return Fd();
    return Fd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
}

// A blocking socket connected to 127.0.0.1:`port`, or -1.
inline Fd ConnectLoopback(int port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = Loopback(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fd();
    return fd;
}

// Closes with RST instead of FIN.
inline void ResetClose(Fd& fd) {
    linger lg{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    fd.reset();
}

inline bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until `want` bytes, end of stream, an error or the deadline; what was read is kept.
// `chunk` limits one read so that a slow reader can be played.
inline std::string ReadUpTo(int fd, size_t want, int timeoutMs = 10000, size_t chunk = 65536) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ScaledMs(timeoutMs));
    std::string out;
    std::string buf(chunk, '\0');
    while (out.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = ::recv(fd, buf.data(), std::min(chunk, want - out.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf.data(), static_cast<size_t>(n));
    }
    return out;
}

// True when the peer's end of stream arrives before the deadline, with nothing in front of it.
inline bool SeesEndOfStream(int fd, int timeoutMs = 5000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ScaledMs(timeoutMs)) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, 0) == 0;
}

// Bytes that differ at every position of a long run, so a lost, doubled or moved block shows.
inline std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace zelk::testpeer
