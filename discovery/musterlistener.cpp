/*
 * Reads discovery datagrams on a separate thread and passes decoded replies to the owner through a
 * queue under a mutex. Open sets up the socket, the eventfd and the own-address set, then starts
 * the thread; Run sleeps in poll, and ReadAll filters, decodes and queues. Close raises the stop
 * flag, wakes poll and joins before it closes either descriptor, so the thread is gone by the time
 * they are.
 */
#include "discovery/musterlistener.h"

#include "core/netinfo.h"
#include "net/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelk {

TMusterListener::~TMusterListener() {
    Close();
}

int TMusterListener::Open(uint16_t port) {
    Close();
    int sock = -1;
    const TSockResult r = SockCreate(sock, SOCK_DGRAM, 0);
    if (!r.ok) return r.error;
    const int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    const int rcvbuf = kReceiveBuffer;
    ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof sa;
    // With port 0 bind picks a free port; getsockname writes the real one back into sa for port_,
    // which ReadAll needs to recognise our own datagrams.
    if (::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        const int err = errno;
        SockClose(sock);
        return err;
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        const int err = errno;
        SockClose(sock);
        return err;
    }
    // Our own datagrams come back to us when a search reaches this machine: any local
    // address with our port is us.
    ownAddresses_.clear();
    QStringList local;
    GetLocalIPList(&local);
    for (const QString& a : local) {
        uint32_t addr = 0;
        if (ParseDottedAddress(a, addr)) ownAddresses_.insert(addr);
    }
    sock_ = sock;
    port_ = ntohs(sa.sin_port);
    accepted_ = dropped_ = datagrams_ = 0;
    // An earlier Close leaves the flag raised, and Run would then end at once.
    stop_ = false;
    // Started last, since the thread reads the descriptors, port_ and ownAddresses_ without a
    // lock.
    thread_ = std::thread([this] { Run(); });
    return 0;
}

void TMusterListener::Close() {
    if (thread_.joinable()) {
        stop_ = true;
        const uint64_t one = 1;
        // Makes wake_ readable and so ends poll's unlimited wait; otherwise the join could hang
        // until a datagram arrives.
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
    SockClose(sock_);
    port_ = 0;
}

int TMusterListener::Send(const QByteArray& datagram, const QString& address, uint16_t port) {
    if (sock_ < 0) return ENOTCONN;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (!ParseDottedAddress(address, to.sin_addr.s_addr)) return EINVAL;
    const ssize_t n = ::sendto(sock_, datagram.constData(), static_cast<size_t>(datagram.size()), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return n == datagram.size() ? 0 : (n < 0 ? errno : EMSGSIZE);
}

std::vector<TMusterPacket> TMusterListener::TakeReplies() {
    std::lock_guard lock(mu_);
    std::vector<TMusterPacket> out;
    out.swap(queue_);
    return out;
}

void TMusterListener::Run() {
    pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!stop_.load()) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) continue;  // stop_ is set
        if (fds[0].revents) ReadAll();
    }
}

void TMusterListener::ReadAll() {
    // One byte more than a packet, and MSG_TRUNC for the real length: a longer datagram is
    // seen as longer, never as a packet.
    uint8_t buf[kMusterPacketSize + 1];
    // poll is level-triggered: with 300 datagrams waiting, one pass takes 256 and the next poll
    // reports the other 44 at once.
    for (int i = 0; i < 256 && !stop_.load(); ++i) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(sock_, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;  // EAGAIN: all read; anything else: poll tells again
        ++datagrams_;
        if (ntohs(from.sin_port) == port_ &&
            (ownAddresses_.count(from.sin_addr.s_addr) || (ntohl(from.sin_addr.s_addr) >> 24) == 127))
            continue;
        // n may exceed the buffer because of MSG_TRUNC; the decoder's exact length test rejects it
        // before reading.
        std::optional<TMusterPacket> reply = DecodeMusterReply(buf, static_cast<size_t>(n));
        if (!reply) continue;
        bool wasEmpty = false;
        {
            // Released before notify_ runs, so a notify function that calls TakeReplies does not
            // deadlock on mu_.
            std::lock_guard lock(mu_);
            if (queue_.size() >= kMaxQueued) {
                ++dropped_;
                continue;
            }
            wasEmpty = queue_.empty();
            queue_.push_back(*reply);
        }
        // Posted before the count moves: whoever sees the count finds the hand-over queued.
        if (wasEmpty && notify_) notify_();
        ++accepted_;
    }
}

}  // namespace zelk
