// UDP devices: --udp-echo and --udp-bridge, the mirror image of a virtual port in the
// program's UDP mode. The device receives on its bound socket and sends to HOST:DPORT, or with
// DPORT 0 to whoever sent to it. On the network side datagrams stay whole; only loopback
// addresses are ever sent to.

#include "tools/devsim/module.h"
#include "tools/devsim/net.h"
#include "tools/devsim/pty.h"
#include "tools/devsim/ptyend.h"

#include <cerrno>
#include <set>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <utility>

namespace devsim {

namespace {

constexpr size_t kMaxDatagram = 65536;  // above the largest IPv4 UDP payload (65507)
constexpr size_t kPtyDatagram = 16384;  // one pty read becomes one datagram of at most this
constexpr int kDatagramsPerWakeUp = 64;  // leave the loop to the other descriptors now and then
constexpr size_t kLoggedPeers = 256;     // a sender per line, up to this many
constexpr uint64_t kLoggedFirstDrops = 3;
constexpr uint64_t kLogEveryNthDrop = 100;

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ENOBUFS; }

bool SameSocket(const sockaddr_in& local, const sockaddr_in& target) {
    return local.sin_port == target.sin_port &&
           (local.sin_addr.s_addr == target.sin_addr.s_addr || local.sin_addr.s_addr == htonl(INADDR_ANY));
}

int SocketBuffer(int fd, int option) {
    int bytes = 0;
    socklen_t len = sizeof bytes;
    ::getsockopt(fd, SOL_SOCKET, option, &bytes, &len);
    return bytes;
}

// The socket side both devices share: binding, what is known of the senders (the first datagram
// of each is logged, the last loopback one is the answer address for DPORT 0), sending with one
// datagram held back while the send buffer is full, and the totals. Subclasses say when the
// socket may be read, what a datagram becomes, and what else the device owns.
class UdpDevice : public Module {
public:
    UdpDevice(std::string kind, std::string address, uint16_t port, Target target)
        : kind_(std::move(kind)), address_(std::move(address)), port_(port), target_(std::move(target)) {}

    void start(EventLoop& loop, std::vector<std::string>& ready) override {
        loop_ = &loop;
        Fd socket = BindUdp(address_, port_);
        const sockaddr_in local = LocalAddress(socket.get());
        if (SameSocket(local, target_.address))
            throw std::runtime_error(kind_ + " " + ToText(local) + " would send to itself");
        name_ = kind_ + " " + ToText(local);
        std::string line = kind_ + " " + std::to_string(ntohs(local.sin_port)) + " " + target_.text;
        const std::string more = open(line);
        socket_ = std::move(socket);  // from here on stop() has a running device to close
        Log(name_ + ": bound (receive buffer " + std::to_string(SocketBuffer(socket_.get(), SO_RCVBUF)) +
            ", send buffer " + std::to_string(SocketBuffer(socket_.get(), SO_SNDBUF)) + " bytes)" + more +
            ", sending to " + (answersSender() ? "the sender of the last datagram" : ToText(target_.address)));
        ready.push_back(line);
        loop.add(socket_.get(), 0, [this](uint32_t events) { onSocket(events); });
        changed();
    }

    void stop() override {
        if (!socket_) {
            close();
            return;
        }
        loop_->remove(socket_.get());
        socket_.reset();
        std::string totals = name_ + ": totals: received " + in_.text() + "; sent " + out_.text() + extraTotals();
        if (dropped_) totals += "; dropped " + std::to_string(dropped_) + " datagrams";
        close();
        Log(totals);
    }

protected:
    // Opens what the device owns besides its socket; may extend the ready line. Returns text
    // for the log line of the start.
    virtual std::string open(std::string& readyLine) = 0;
    // Closes it again (also after a failed start).
    virtual void close() = 0;
    // Whether the socket may be read now.
    virtual bool mayReceive() const = 0;
    // Reads the waiting datagrams (as far as mayReceive() allows) and passes them on.
    virtual void receive() = 0;
    virtual std::string extraTotals() const { return {}; }
    // Re-states what every descriptor is watched for, after anything that may change it.
    virtual void changed() {
        loop_->modify(socket_.get(), (mayReceive() ? EPOLLIN : 0u) | (holding() ? EPOLLOUT : 0u));
    }

    int socket() const { return socket_.get(); }
    const sockaddr_in& target() const { return target_.address; }
    bool answersSender() const { return target_.address.sin_port == 0; }

    // Accounts one datagram of n bytes (n < 0: none, errno says why); false when there was none.
    bool received(ssize_t n, const sockaddr_in& from) {
        if (n < 0) {
            if (!WouldBlock(errno)) Log(name_ + ": receive failed (" + ErrnoText(errno) + ")");
            return false;
        }
        ++in_.datagrams;
        in_.bytes += static_cast<uint64_t>(n);
        if (IsLoopback(from)) {
            lastSender_ = from;
            haveSender_ = true;
        }
        if (peers_.size() < kLoggedPeers && peers_.insert({from.sin_addr.s_addr, from.sin_port}).second)
            Log(name_ + ": first datagram from " + ToText(from) + " (" + std::to_string(n) + " bytes)");
        return true;
    }

    // Where the next datagram goes: the target, or with DPORT 0 the last loopback sender.
    // False while there is none yet.
    bool destination(sockaddr_in& to) const {
        if (!answersSender()) to = target_.address;
        else if (haveSender_) to = lastSender_;
        return !answersSender() || haveSender_;
    }

    // Sends one datagram. When the send buffer is full it is held, and `data` must stay as it
    // is until holding() turns false; the caller reads nothing new meanwhile.
    void send(const char* data, size_t n, const sockaddr_in& to) {
        if (!IsLoopback(to)) return drop(n, ToText(to) + " is outside 127.0.0.0/8");
        if (::sendto(socket_.get(), data, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0) {
            ++out_.datagrams;
            out_.bytes += n;
            return;
        }
        if (!WouldBlock(errno)) return drop(n, ErrnoText(errno));
        held_ = data;
        heldSize_ = n;
        heldTo_ = to;
    }

    bool holding() const { return held_ != nullptr; }

    EventLoop* loop_ = nullptr;
    std::string name_;

private:
    void onSocket(uint32_t events) {
        if (events & EPOLLERR) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &err, &len);  // clears it
            if (err) Log(name_ + ": socket error (" + ErrnoText(err) + ")");
        }
        if ((events & EPOLLOUT) && holding()) {
            const char* data = std::exchange(held_, nullptr);
            send(data, heldSize_, heldTo_);
        }
        if ((events & EPOLLIN) && mayReceive()) receive();
        changed();
    }

    void drop(size_t n, const std::string& why) {
        ++dropped_;
        if (dropped_ <= kLoggedFirstDrops || dropped_ % kLogEveryNthDrop == 0)
            Log(name_ + ": dropped a datagram of " + std::to_string(n) + " bytes (" + why + "), " +
                std::to_string(dropped_) + " so far");
    }

    std::string kind_;
    std::string address_;
    uint16_t port_;
    Target target_;
    Fd socket_;
    sockaddr_in lastSender_{};
    bool haveSender_ = false;
    std::set<std::pair<uint32_t, uint16_t>> peers_;  // logged already
    const char* held_ = nullptr;  // a datagram waiting for room in the send buffer
    size_t heldSize_ = 0;
    sockaddr_in heldTo_{};
    struct Counts {
        uint64_t datagrams = 0;
        uint64_t bytes = 0;
        std::string text() const { return std::to_string(datagrams) + " datagrams, " + std::to_string(bytes) + " bytes"; }
    };
    Counts in_, out_;
    uint64_t dropped_ = 0;
};

// Sends every datagram on, whole, to the target or back to its sender. While one is held the
// socket is not read: the rest wait in the kernel's receive buffer.
class UdpEcho : public UdpDevice {
public:
    using UdpDevice::UdpDevice;

private:
    std::string open(std::string&) override { return {}; }
    void close() override {}
    bool mayReceive() const override { return !holding(); }

    void receive() override {
        if (!buffer_) buffer_.reset(new char[kMaxDatagram]);
        for (int i = 0; i < kDatagramsPerWakeUp && !holding(); ++i) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(socket(), buffer_.get(), kMaxDatagram, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (!received(n, from)) return;
            send(buffer_.get(), static_cast<size_t>(n), answersSender() ? from : target());
        }
    }

    std::unique_ptr<char[]> buffer_;  // the datagram in hand (held while the send buffer is full)
};

// The socket joined to a pty of its own: datagrams' bytes go to the pty, each pty read goes out
// as one datagram. The socket is read only while the pty queue has room for the largest
// datagram; the pty is read only while no datagram is held and there is somewhere to send.
class UdpBridge : public UdpDevice {
public:
    UdpBridge(std::string address, uint16_t port, Target target, std::string link)
        : UdpDevice("udp-bridge", std::move(address), port, std::move(target)), link_(std::move(link)) {}

private:
    std::string open(std::string& readyLine) override {
        device_ = std::make_unique<PtyDevice>(link_);
        pty_ = std::make_unique<PtyEnd>(*loop_, name_, device_->master(), [this](uint32_t events) { onPty(events); });
        chunk_.reset(new char[kPtyDatagram]);
        readyLine += " " + link_;
        return ", serial side " + device_->slavePath() + " linked at " + link_;
    }

    void close() override {
        pty_.reset();
        device_.reset();
    }

    bool mayReceive() const override { return pty_->queue().space() >= kMaxDatagram && !pty_->failed(); }

    void receive() override {
        for (int i = 0; i < kDatagramsPerWakeUp && mayReceive(); ++i) {
            sockaddr_in from{};
            if (!received(pty_->queue().receiveFrom(socket(), from), from)) break;
        }
        pty_->flush();
    }

    void changed() override {
        UdpDevice::changed();
        sockaddr_in to{};
        pty_->watch(!holding() && destination(to));
    }

    std::string extraTotals() const override { return "; " + pty_->totals(); }

    void onPty(uint32_t events) {
        if (events & EPOLLOUT) pty_->flush();
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            sockaddr_in to{};
            for (int i = 0; i < kDatagramsPerWakeUp && !holding() && destination(to); ++i) {
                const size_t n = pty_->read(chunk_.get(), kPtyDatagram);
                if (n == 0) break;
                send(chunk_.get(), n, to);
            }
        }
        changed();
    }

    std::string link_;
    std::unique_ptr<PtyDevice> device_;
    std::unique_ptr<PtyEnd> pty_;     // declared after device_: it watches its master
    std::unique_ptr<char[]> chunk_;   // the pty read in hand (held while the send buffer is full)
};

// "[ADDR:]PORT:HOST:DPORT" and the rest after it.
void AddUdpDevice(Setup& setup, const std::string& value, bool bridge) {
    std::string afterPort;
    const Endpoint ep = ParseEndpoint(value, &afterPort);
    std::string link;
    const Target target = ParseTarget(afterPort, bridge ? &link : nullptr, true);
    if (bridge && link.empty()) throw std::invalid_argument("no link path in \"" + value + "\"");
    setup.modules.push_back([ep, target, link, bridge](const Common& common) -> std::unique_ptr<Module> {
        std::string address = ep.address.empty() ? common.bindAddress : ep.address;
        if (bridge) return std::make_unique<UdpBridge>(std::move(address), ep.port, target, link);
        return std::make_unique<UdpEcho>("udp-echo", std::move(address), ep.port, target);
    });
}

}  // namespace

std::vector<Option> UdpPortOptions() {
    return {
        {"--udp-echo", "[ADDR:]PORT:HOST:DPORT",
         "UDP socket on ADDR:PORT that sends every datagram it receives, whole, to HOST:DPORT\n"
         "(a 127.x.x.x address or a name for one); DPORT 0 answers each datagram's sender.",
         [](const std::string& value, Setup& setup) { AddUdpDevice(setup, value, false); }},
        {"--udp-bridge", "[ADDR:]PORT:HOST:DPORT:LINK",
         "The same UDP socket bridged to a pseudo-terminal of its own, as --bridge: the bytes\n"
         "of every datagram come out at LINK; each read of what is written there goes to\n"
         "HOST:DPORT as one datagram of at most 16384 bytes. DPORT 0 sends to the sender of\n"
         "the last datagram; until one has come, what is written there waits in the pty.",
         [](const std::string& value, Setup& setup) { AddUdpDevice(setup, value, true); }},
    };
}

}  // namespace devsim
