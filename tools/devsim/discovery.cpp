// --discovery: a device's discovery port. Every search (344 bytes, type 0) is answered with
// the reply of each --disc-device given before it, `repeat` times, to the searcher's own
// address and port; every other datagram is recorded ("disc PORT ...": configure commands
// with their fields but never the password). Bind it to 0.0.0.0 to hear broadcasts (only
// inside a network namespace of a test).

#include "tools/devsim/discwire.h"
#include "tools/devsim/module.h"
#include "tools/devsim/net.h"
#include "tools/devsim/record.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace devsim {

namespace {

// Bounds one call of receive(), so that a flood of searches cannot keep the loop from its other
// descriptors.
constexpr int kDatagramsPerWakeUp = 64;

// Answers searches from a device list fixed at construction. One socket both receives and replies,
// so a reply comes from the port the search was sent to.
class DiscoveryPort : public Module {
public:
    DiscoveryPort(std::string address, uint16_t port, std::vector<DiscDevice> devices)
        : address_(std::move(address)), port_(port), devices_(std::move(devices)) {}

    void start(EventLoop& loop, std::vector<std::string>& ready) override {
        loop_ = &loop;
        socket_ = BindUdp(address_, port_);
        const sockaddr_in local = LocalAddress(socket_.get());
        // Overwrites the requested port with the bound one, because every record line carries it
        // and port 0 would tell a reader nothing.
        port_ = ntohs(local.sin_port);
        name_ = "discovery " + ToText(local);
        Log(name_ + ": bound, " + std::to_string(devices_.size()) + " devices");
        ready.push_back("discovery " + std::to_string(port_));
        loop.add(socket_.get(), EPOLLIN, [this](uint32_t) { receive(); });
    }

    void stop() override {
        // An empty socket means that start() never got as far as binding or that stop() already
        // ran; the totals are therefore logged once at most. A bound socket implies loop_ is set,
        // as start() assigns it first.
        if (!socket_) return;
        loop_->remove(socket_.get());
        socket_.reset();
        Log(name_ + ": totals: " + std::to_string(searches_) + " searches, " + std::to_string(replies_) + " replies");
    }

private:
    // Handles one datagram per round until the socket has no more. A datagram of 0 bytes is valid
    // in UDP and does not end the loop: it is recorded as bad like any other wrong size.
    void receive() {
        char buf[2048];
        for (int i = 0; i < kDatagramsPerWakeUp; ++i) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            // MSG_TRUNC makes the result the datagram's full length, even where that exceeds the
            // buffer.
            const ssize_t n = ::recvfrom(socket_.get(), buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    Log(name_ + ": receive failed (" + ErrnoText(errno) + ")");
                return;
            }
            const size_t size = static_cast<size_t>(n);
            if (!IsDiscSearch(buf, size)) {
                // The size is capped because only that much of buf was filled: a datagram of 3000
                // bytes is passed on as 2048. It cannot pass for a search, since the check above
                // saw the full length.
                Record("disc " + std::to_string(port_) + " " + DiscDatagramText(buf, std::min(size, sizeof buf)));
                continue;
            }
            ++searches_;
            Record("disc " + std::to_string(port_) + " search from " + ToText(from));
            for (const DiscDevice& d : devices_) {
                // Built once per device and search, then sent unchanged for each repeat. Two
                // devices with repeat 1 and 3 turn one search into four datagrams, adding 1 to
                // searches_ and 4 to replies_.
                const std::string reply = DiscReply(d);
                for (int r = 0; r < d.repeat; ++r) {
                    // A failed send is logged and left out of the count, but the remaining repeats
                    // and devices still get their turn.
                    if (::sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                                 sizeof from) < 0)
                        Log(name_ + ": reply to " + ToText(from) + " failed (" + ErrnoText(errno) + ")");
                    else
                        ++replies_;
                }
            }
        }
    }

    std::string address_;
    uint16_t port_;
    std::vector<DiscDevice> devices_;
    std::string name_;
    EventLoop* loop_ = nullptr;
    Fd socket_;
    uint64_t searches_ = 0, replies_ = 0;
};

}  // namespace

std::vector<Option> DiscoveryOptions() {
    return {
        {"--disc-device", "SPEC",
         "A device that every later --discovery answers for. SPEC is key=value,... with the\n"
         "keys name (up to 12 bytes), mac (AA-BB-CC-DD-EE-FF), ip, mask, gw, mode (work mode),\n"
         "ports (port count, sent as given), addr and num (per-port addresses and port\n"
         "numbers separated by |; an addr of digits only is a number), fw (firmware text),\n"
         "repeat (replies per search, 1 to 100).",
         [](const std::string& value, Setup& setup) { setup.discDevices.push_back(ParseDiscDevice(value)); }},
        {"--discovery", "[ADDR:]PORT",
         "A discovery port: answers each search with the --disc-device replies given before it,\n"
         "to the sender; records configure commands (\"disc PORT config ...\", the password only\n"
         "by its length) and anything else it receives.",
         [](const std::string& value, Setup& setup) {
             const Endpoint ep = ParseEndpoint(value);
             // A copy of the devices given so far; a --disc-device further along the command line
             // reaches only the ports after it. With no device at all, searches are recorded and
             // counted but get no reply.
             const std::vector<DiscDevice> devices = setup.discDevices;
             setup.modules.push_back([ep, devices](const Common& common) {
                 return std::make_unique<DiscoveryPort>(ep.address.empty() ? common.bindAddress : ep.address, ep.port,
                                                        devices);
             });
         }},
    };
}

}  // namespace devsim
