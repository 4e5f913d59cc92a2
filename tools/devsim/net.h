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

// The IPv4 address of `host` (dotted or a name), which must lie in 127.0.0.0/8: the
// simulator connects out only to this machine. Throws std::invalid_argument.
sockaddr_in ResolveLoopback(const std::string& host, uint16_t port);

// A non-blocking TCP listener on address:port. Throws std::system_error.
Fd ListenTcp(const std::string& address, uint16_t port);
// The local address a socket is bound to (the chosen port for port 0).
sockaddr_in LocalAddress(int fd);

// Settings for every data connection: non-blocking and no Nagle delay.
void PrepareDataSocket(int fd);

}  // namespace devsim
