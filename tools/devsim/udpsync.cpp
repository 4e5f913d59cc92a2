// --udp-sync: a device's UDP command port. It only listens: every datagram is recorded as
// "udp-sync PORT TEXT" (SyncDatagramText) and nothing is ever sent.

#include "tools/devsim/module.h"
#include "tools/devsim/net.h"
#include "tools/devsim/record.h"
#include "tools/devsim/syncwire.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace devsim {

namespace {

constexpr size_t kMaxDatagram = 65536;  // above the largest IPv4 UDP payload
constexpr int kDatagramsPerWakeUp = 64;  // leave the loop to the other descriptors now and then

// start() binds the socket and hands receive() to the loop, which then drives all recording until
// stop(). The callback captures `this`, so the object must stay alive and in place until stop()
// has removed the descriptor.
class UdpSyncPort : public Module {
public:
    UdpSyncPort(std::string address, uint16_t port) : address_(std::move(address)), port_(port) {}

    void start(EventLoop& loop, std::vector<std::string>& ready) override {
        loop_ = &loop;
        socket_ = BindUdp(address_, port_);
        const sockaddr_in local = LocalAddress(socket_.get());
        // Takes the port actually bound, so with PORT 0 the ready line and each record carry the
        // number the kernel picked.
        port_ = ntohs(local.sin_port);
        name_ = "udp-sync " + ToText(local);
        Log(name_ + ": bound");
        ready.push_back("udp-sync " + std::to_string(port_));
        loop.add(socket_.get(), EPOLLIN, [this](uint32_t) { receive(); });
    }

    void stop() override {
        // Without a socket there is nothing to undo, so a second call logs no second totals line.
        if (!socket_) return;
        // Must come before the reset: afterwards the descriptor is closed and its number may be
        // reused.
        loop_->remove(socket_.get());
        socket_.reset();
        Log(name_ + ": totals: received " + std::to_string(datagrams_) + " datagrams");
    }

private:
    void receive() {
        if (!buffer_) buffer_.reset(new char[kMaxDatagram]);
        // With 100 datagrams waiting, 64 are recorded now and 36 stay in the receive buffer for a
        // later wake-up.
        for (int i = 0; i < kDatagramsPerWakeUp; ++i) {
            const ssize_t n = ::recv(socket_.get(), buffer_.get(), kMaxDatagram, 0);
            // Only a negative result ends the loop; 0 is an empty datagram, which is counted and
            // recorded too.
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    Log(name_ + ": receive failed (" + ErrnoText(errno) + ")");
                return;
            }
            ++datagrams_;
            Record("udp-sync " + std::to_string(port_) + " " + SyncDatagramText(buffer_.get(), static_cast<size_t>(n)));
        }
    }

    std::string address_;
    uint16_t port_;
    std::string name_;
    EventLoop* loop_ = nullptr;
    Fd socket_;
    std::unique_ptr<char[]> buffer_;
    uint64_t datagrams_ = 0;
};

}  // namespace

std::vector<Option> UdpSyncOptions() {
    return {
        {"--udp-sync", "[ADDR:]PORT",
         "A device's UDP command port: records every datagram, decoding a 15-byte line-settings\n"
         "datagram (magic 112233, two zero bytes at the end) and showing anything else as hex.\n"
         "Never sends.",
         [](const std::string& value, Setup& setup) {
             const Endpoint ep = ParseEndpoint(value);
             // Copies `ep` because the factory runs after this handler has returned; the default
             // address is known only then, from `common`.
             setup.modules.push_back([ep](const Common& common) {
                 return std::make_unique<UdpSyncPort>(ep.address.empty() ? common.bindAddress : ep.address, ep.port);
             });
         }},
    };
}

}  // namespace devsim
