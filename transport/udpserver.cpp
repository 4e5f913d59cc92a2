/*
 * Serves many UDP endpoints from one thread: each binding's non-blocking socket is registered with
 * a single epoll instance under the binding's id, and the receive loop uses that id to find the
 * binding and pass its datagrams to the sink. One mutex guards the map of bindings and stays held
 * while a sink runs, so a sink must not call a method here that takes it, sending included. Sends
 * hold the mutex only to look up the socket. Claim a binding before switching receiving on,
 * because datagrams read without a sink are counted and dropped.
 */
#include "transport/udpserver.h"

#include "net/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelk {

namespace {
// Datagrams taken from one binding before the others get their turn.
constexpr int kReadBurst = 64;
constexpr int kReceiveBuffer = 4 << 20;
}  // namespace

TUDPServer::Socket::~Socket() {
    if (fd >= 0) ::close(fd);
}

// The wake eventfd is registered under id 0. Binding ids start at 1, so the loop can tell a
// wake-up from a datagram by the id alone.
TUDPServer::TUDPServer() {
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (epollFd_ >= 0 && wakeFd_ >= 0) ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
}

// The order matters: the flag is set before the eventfd write, so the woken loop sees it, and the
// join comes before the bindings and descriptors that the loop uses go away.
TUDPServer::~TUDPServer() {
    stop_ = true;
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard lock(mu_);
        bindings_.clear();
    }
    if (epollFd_ >= 0) ::close(epollFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

// The caller must hold the mutex, and may use the returned pointer only while holding it.
// Addresses are compared as text.
TUDPServer::Binding* TUDPServer::Find(const QString& address, int port, uint64_t* id) {
    for (auto& [key, b] : bindings_)
        if (b.address == address && b.port == port) {
            if (id) *id = key;
            return &b;
        }
    return nullptr;
}

const TUDPServer::Binding* TUDPServer::Find(const QString& address, int port) const {
    for (const auto& [key, b] : bindings_)
        if (b.address == address && b.port == port) return &b;
    return nullptr;
}

bool TUDPServer::BindingExists(const QString& address, int port) const {
    std::lock_guard lock(mu_);
    return Find(address, port) != nullptr;
}

int TUDPServer::BindingCount() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(bindings_.size());
}

int TUDPServer::AddBinding(const QString& address, int port) {
    std::lock_guard lock(mu_);
    if (Find(address, port)) return EADDRINUSE;
    Binding b;
    b.address = address;
    b.port = port;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    uint32_t addr = 0;
    if (port < 1 || port > 65535) {
        b.error = kSockErrPortRange;
    } else if (!ParseDottedAddress(address, addr)) {
        b.error = EINVAL;
    } else {
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = addr;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // Without a socket nothing is added, whereas a bad port or address is kept as a binding
        // that carries its error.
        if (fd < 0) return errno;
        // From here the descriptor has an owner, so the early return below closes it too.
        auto sock = std::make_shared<Socket>(fd);
        // The default send address is the broadcast address.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        // Datagrams have no flow control: room for a device's burst while the receive thread
        // is not scheduled. The system caps it (net.core.rmem_max); pages are used only as
        // datagrams wait.
        const int rcvbuf = kReceiveBuffer;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
            b.sock = std::move(sock);
        } else {
            b.error = errno;
            if (b.error == EADDRINUSE) return EADDRINUSE;   // another program has it
        }
    }
    // Ids are not reused, so an event already fetched for a removed binding finds no entry instead
    // of hitting a newer binding.
    const uint64_t id = nextId_++;
    Binding& added = bindings_[id] = std::move(b);
    if (active_) Watch(id, added, true);
    return 0;
}

bool TUDPServer::RemoveBinding(const QString& address, int port) {
    // Waits for a sink of this binding that runs now.
    std::lock_guard lock(mu_);
    uint64_t id = 0;
    Binding* b = Find(address, port, &id);
    if (!b) return false;
    // Unregister explicitly before erasing: a send under way may keep the descriptor open, and
    // epoll would go on reporting it.
    Watch(id, *b, false);
    bindings_.erase(id);
    return true;
}

void TUDPServer::Claim(const QString& address, int port, Sink sink) {
    std::lock_guard lock(mu_);
    if (Binding* b = Find(address, port)) b->sink = std::move(sink);
}

void TUDPServer::Watch(uint64_t id, Binding& b, bool on) {
    if (!b.sock || b.watched == on) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    // The flag changes only when the kernel accepted the call, so a failed registration is tried
    // again at the next activation.
    if (::epoll_ctl(epollFd_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, b.sock->fd, &ev) == 0) b.watched = on;
}

void TUDPServer::ClearBindings() {
    std::lock_guard lock(mu_);
    for (auto& [id, b] : bindings_) Watch(id, b, false);
    bindings_.clear();
}

// Entries are appended to the caller's list without clearing it. Switching off returns true, as
// does switching on with no bindings.
bool TUDPServer::SetActive(bool on, std::vector<std::pair<QString, int>>* failed) {
    bool all = true;
    {
        std::lock_guard lock(mu_);
        for (auto& [id, b] : bindings_) {
            if (on && !b.sock) {
                all = false;
                if (failed) failed->emplace_back(QStringLiteral("%1:%2").arg(b.address).arg(b.port), b.error);
            }
            Watch(id, b, on);
        }
        // Changed under the same lock as the loop above, so a binding added from another thread is
        // watched either by that loop or by AddBinding.
        active_ = on;
    }
    // Datagrams wait in the sockets while receiving is off; the thread stays for the next start.
    if (on && !thread_.joinable()) thread_ = std::thread([this] { Run(); });
    return all;
}

int TUDPServer::SocketOf(const QString& address, int port) const {
    std::lock_guard lock(mu_);
    const Binding* b = Find(address, port);
    return b && b->sock ? b->sock->fd : -1;
}

int TUDPServer::SendFrom(const QString& address, int port, const char* data, int n, const QString& dest, int destPort,
                         int waitMs) {
    // This copy keeps the socket open after the lock is released, so waiting for room holds up
    // neither receiving nor removal.
    std::shared_ptr<Socket> sock;
    {
        std::lock_guard lock(mu_);
        if (const Binding* b = Find(address, port)) sock = b->sock;
    }
    if (!sock) return ENOTCONN;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    uint32_t addr = 0;
    if (destPort < 1 || destPort > 65535 || !ParseDottedAddress(dest, addr)) return EINVAL;
    to.sin_port = htons(static_cast<uint16_t>(destPort));
    to.sin_addr.s_addr = addr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        ssize_t r;
        do {
            r = ::sendto(sock->fd, data, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to);
        } while (r < 0 && errno == EINTR);
        if (r >= 0) return 0;
        // An earlier datagram's "port unreachable" is reported on this call: it says nothing
        // about this one.
        if (errno == ECONNREFUSED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        pollfd p{sock->fd, POLLOUT, 0};
        // A timeout and an interrupted wait both end as EAGAIN; once there is room, the next
        // attempt sends.
        if (::poll(&p, 1, waitMs) <= 0) return EAGAIN;
    }
    return EAGAIN;
}

// Runs with the mutex held. What the burst limit leaves is reported again by the level-triggered
// epoll: 150 waiting datagrams are taken as 64, 64 and 22, with other ready bindings served in
// between.
void TUDPServer::ReadAll(uint64_t id) {
    auto it = bindings_.find(id);
    if (it == bindings_.end() || !it->second.sock) return;
    Binding& b = it->second;
    for (int i = 0; i < kReadBurst; ++i) {
        iovec iov{buf_.data(), buf_.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(b.sock->fd, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == ECONNREFUSED) continue;
            // Usually EAGAIN, meaning the queue is empty.
            return;
        }
        // Never a cut datagram: one that did not fit whole is dropped.
        if ((msg.msg_flags & MSG_TRUNC) || !b.sink) {
            ++unclaimed_;
            continue;
        }
        // An empty datagram is delivered as well, with a length of 0.
        b.sink(buf_.data(), static_cast<int>(n));
    }
}

void TUDPServer::Run() {
    buf_.resize(kMaxDatagram + 1);
    epoll_event events[32];
    while (!stop_) {
        const int n = ::epoll_wait(epollFd_, events, 32, -1);
        // An interrupted wait leaves n at -1, so the loop below is skipped and the stop flag is
        // checked again.
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == 0) {
                uint64_t v;
                // Reading resets the eventfd counter; otherwise it would stay readable and the
                // wait would return at once every time.
                [[maybe_unused]] ssize_t r = ::read(wakeFd_, &v, sizeof v);
                continue;
            }
            // Locked per event, not per batch, so other threads can get the mutex between two
            // bindings' bursts.
            std::lock_guard lock(mu_);
            ReadAll(events[i].data.u64);
        }
    }
}

}  // namespace zelk
