#include "tools/devsim/net.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <utility>

namespace devsim {

namespace {

bool AllDigits(const std::string& s) {
    if (s.empty() || s.size() > 5) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

Endpoint ParseEndpoint(const std::string& text, std::string* rest) {
    Endpoint ep;
    std::string remaining = text;
    auto takeField = [&remaining]() {
        const size_t colon = remaining.find(':');
        std::string field = remaining.substr(0, colon);
        remaining = colon == std::string::npos ? std::string() : remaining.substr(colon + 1);
        return field;
    };
    std::string field = takeField();
    if (!AllDigits(field)) {
        ep.address = field;
        ToSockaddr(ep.address, 0);  // validates
        field = takeField();
    }
    if (!AllDigits(field) || std::stoul(field) > 65535)
        throw std::invalid_argument("not a port number in \"" + text + "\"");
    ep.port = static_cast<uint16_t>(std::stoul(field));
    if (rest) *rest = remaining;
    else if (!remaining.empty()) throw std::invalid_argument("unexpected \"" + remaining + "\" in \"" + text + "\"");
    return ep;
}

sockaddr_in ToSockaddr(const std::string& address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        throw std::invalid_argument("not an IPv4 address: \"" + address + "\"");
    return sa;
}

std::string ToText(const sockaddr_in& addr) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(addr.sin_port));
}

bool IsLoopback(const sockaddr_in& addr) { return (ntohl(addr.sin_addr.s_addr) >> 24) == 127; }

sockaddr_in ResolveLoopback(const std::string& host, uint16_t port) {
    if (host.empty()) throw std::invalid_argument("no host");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0)
        throw std::invalid_argument("cannot resolve \"" + host + "\": " + ::gai_strerror(rc));
    sockaddr_in sa{};
    bool loopback = false;
    for (const addrinfo* a = found; a && !loopback; a = a->ai_next) {
        std::memcpy(&sa, a->ai_addr, sizeof sa);
        loopback = IsLoopback(sa);
    }
    ::freeaddrinfo(found);
    if (!loopback) throw std::invalid_argument("\"" + host + "\" is not a 127.x.x.x address");
    sa.sin_port = htons(port);
    return sa;
}

Target ParseTarget(const std::string& value, std::string* rest, bool allowPortZero) {
    const size_t colon = value.find(':');
    if (colon == std::string::npos || colon == 0)
        throw std::invalid_argument("expected HOST:PORT, got \"" + value + "\"");
    const size_t end = value.find(':', colon + 1);
    const std::string port = value.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
    const unsigned long lowest = allowPortZero ? 0 : 1;
    if (!AllDigits(port) || std::stoul(port) < lowest || std::stoul(port) > 65535)
        throw std::invalid_argument("not a port from " + std::to_string(lowest) + " to 65535 in \"" + value + "\"");
    const std::string remaining = end == std::string::npos ? std::string() : value.substr(end + 1);
    if (rest) *rest = remaining;
    else if (end != std::string::npos) throw std::invalid_argument("unexpected \"" + remaining + "\" in \"" + value + "\"");
    Target t;
    t.address = ResolveLoopback(value.substr(0, colon), static_cast<uint16_t>(std::stoul(port)));
    t.text = value.substr(0, colon) + ":" + port;
    return t;
}

Fd ListenTcp(const std::string& address, uint16_t port) {
    const sockaddr_in sa = ToSockaddr(address, port);
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) ThrowErrno("socket");
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
        ThrowErrno("bind " + ToText(sa));
    if (::listen(fd.get(), SOMAXCONN) != 0) ThrowErrno("listen " + ToText(sa));
    return fd;
}

Fd BindUdp(const std::string& address, uint16_t port) {
    constexpr int kBufferBytes = 4 * 1024 * 1024;
    const sockaddr_in sa = ToSockaddr(address, port);
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) ThrowErrno("socket");
    // The forcing variants pass the system's cap when we may; otherwise take what it allows.
    for (const auto& [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}})
        if (::setsockopt(fd.get(), SOL_SOCKET, force, &kBufferBytes, sizeof kBufferBytes) != 0)
            ::setsockopt(fd.get(), SOL_SOCKET, plain, &kBufferBytes, sizeof kBufferBytes);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
        ThrowErrno("bind " + ToText(sa));
    return fd;
}

sockaddr_in LocalAddress(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) ThrowErrno("getsockname");
    return sa;
}

void PrepareDataSocket(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace devsim
