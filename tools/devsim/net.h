#pragma once
// IPv4 endpoints and sockets for the simulator's modules.

#include "tools/devsim/sys.h"

#include <cstdint>
#include <netinet/in.h>
#include <string>

namespace devsim {

struct Endpoint {
    std::string address;  // dotted IPv4; empty: the --bind address
    uint16_t port = 0;    // 0: the system picks one
};

// Splits "[ADDR:]PORT[:REST]" into an endpoint and REST (empty when absent). The first field
// is the port when it is all digits, else the address. Throws std::invalid_argument.
Endpoint ParseEndpoint(const std::string& text, std::string* rest = nullptr);

sockaddr_in ToSockaddr(const std::string& address, uint16_t port);  // throws std::invalid_argument
std::string ToText(const sockaddr_in& addr);                       // "a.b.c.d:port"

// Whether the address lies in 127.0.0.0/8: the simulator sends only to this machine.
bool IsLoopback(const sockaddr_in& addr);

// The IPv4 address of `host` (dotted or a name), which must lie in 127.0.0.0/8.
// Throws std::invalid_argument.
sockaddr_in ResolveLoopback(const std::string& host, uint16_t port);

// Where an outgoing service sends: a loopback address and a port.
struct Target {
    std::string text;  // "HOST:PORT" as given, for the log and the ready file
    sockaddr_in address{};
};

// Splits "HOST:PORT[:REST]" into a target and REST (which must be absent when `rest` is null).
// HOST must resolve to a loopback address; PORT is 1 to 65535, or 0 too with `allowPortZero`.
// Throws std::invalid_argument.
Target ParseTarget(const std::string& value, std::string* rest, bool allowPortZero);

// A non-blocking TCP listener on address:port. Throws std::system_error.
Fd ListenTcp(const std::string& address, uint16_t port);
// A non-blocking UDP socket bound to address:port, with generous buffers so that a burst
// waits in the kernel rather than being dropped. Throws std::system_error (EADDRINUSE when the
// port is taken: no SO_REUSEADDR, which would let two UDP sockets share it).
Fd BindUdp(const std::string& address, uint16_t port);
// The local address a socket is bound to (the chosen port for port 0).
sockaddr_in LocalAddress(int fd);

// Settings for every data connection: non-blocking and no Nagle delay.
void PrepareDataSocket(int fd);

}  // namespace devsim
