/*
 * Moves bytes between client sockets and a derived path on one event loop. Each attached socket
 * becomes a Conn keyed by its descriptor, with a ring buffer of output pending for it. An event
 * first flushes that output, then lets the derived class read, and finally recomputes what each
 * connection is watched for. Closing destroys the Conn, so a false result from a read or flush
 * step means the reference must not be used again.
 */
#include "tools/devsim/connpath.h"

#include "tools/devsim/net.h"
#include "tools/devsim/record.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace devsim {

namespace {

constexpr size_t kBufferSize = 256 * 1024;
constexpr size_t kScratchSize = 64 * 1024;

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

ConnPath::Conn::Conn() : pending(kBufferSize) {}

ConnPath::ConnPath(EventLoop& loop, std::string name, std::string richTag)
    : loop_(loop), name_(std::move(name)), richTag_(std::move(richTag)) {}

void ConnPath::attach(Fd socket, const std::string& peer, std::function<void()> onClosed) {
    PrepareDataSocket(socket.get());
    const int key = socket.get();
    auto conn = std::make_unique<Conn>();
    conn->fd = std::move(socket);
    conn->peer = peer;
    conn->onClosed = std::move(onClosed);
    conns_.emplace(key, std::move(conn));
    ++connections_;
    Log(name_ + ": " + peer + " connected (" + std::to_string(conns_.size()) + " now)");
    // Watched for nothing at first; changed() then sets the events from the connection's state.
    loop_.add(key, 0, [this, key](uint32_t events) { onEvent(key, events); });
    changed();
}

// close() erases from the map, so each round starts again at begin().
void ConnPath::shutdown() {
    while (!conns_.empty()) close(*conns_.begin()->second, "simulator stopping");
    Log(name_ + ": totals: " + std::to_string(connections_) + " connections, received " +
        std::to_string(received_) + ", sent " + std::to_string(sent_) + " bytes" + extraTotals());
}

// Covers all connections, since traffic on one may change whether mayRead() lets another read.
void ConnPath::changed() {
    for (auto& entry : conns_) watch(*entry.second);
}

// With a tag set, dest must have room: a read of zero bytes returns 0, which afterRead() takes for
// end of stream.
bool ConnPath::readInto(Conn& c, RingBuffer& dest) {
    if (richTag_.empty()) return afterRead(c, dest.readFrom(c.fd.get()));
    if (!scratch_) scratch_.reset(new char[kScratchSize]);
    // Headers only take bytes out, so a read that fits dest leaves payloads that fit too.
    const ssize_t n = ::read(c.fd.get(), scratch_.get(), std::min(kScratchSize, dest.space()));
    if (!afterRead(c, n)) return false;
    if (n <= 0) return true;
    const bool ok = c.frames.feed(
        scratch_.get(), static_cast<size_t>(n),
        [this](const RichHeader& h) { Record(richTag_ + " " + RichHeaderText(h)); },
        [&dest](const char* data, size_t len) { dest.append(data, len); });
    if (ok) return true;
    Record(richTag_ + " bad header " + c.frames.headerHex());
    // The stream cannot be followed further; read no more, but deliver what came before.
    c.eof = true;
    c.endWhy = "bad in-band header";
    if (!c.pending.empty()) return true;
    close(c, c.endWhy);
    return false;
}

// Call it straight after the read, while errno is still that of the read. End of stream with
// output pending keeps the connection until flush() has sent the rest.
bool ConnPath::afterRead(Conn& c, ssize_t n) {
    if (n > 0) {
        c.received += static_cast<uint64_t>(n);
        received_ += static_cast<uint64_t>(n);
        return true;
    }
    if (n < 0 && WouldBlock(errno)) return true;
    if (n < 0) {
        close(c, ErrnoText(errno));
        return false;
    }
    c.eof = true;
    if (c.pending.empty()) {
        close(c, "end of stream");
        return false;
    }
    return true;
}

bool ConnPath::flush(Conn& c) {
    while (!c.pending.empty()) {
        const ssize_t n = c.pending.writeTo(c.fd.get());
        if (n > 0) {
            c.sent += static_cast<uint64_t>(n);
            sent_ += static_cast<uint64_t>(n);
        } else if (n < 0 && WouldBlock(errno)) {
            break;
        } else {
            close(c, ErrnoText(n < 0 ? errno : EPIPE));
            return false;
        }
    }
    if (c.eof && c.pending.empty()) {
        close(c, c.endWhy);
        return false;
    }
    return true;
}

std::vector<int> ConnPath::keys() const {
    std::vector<int> k;
    k.reserve(conns_.size());
    for (const auto& entry : conns_) k.push_back(entry.first);
    return k;
}

// Input is left out after end of stream, where a socket stays readable and would keep waking the
// loop. Output is asked for only when some is pending, as an idle socket is nearly always
// writable.
void ConnPath::watch(Conn& c) {
    uint32_t events = 0;
    if (!c.eof && mayRead(c)) events |= EPOLLIN;
    if (!c.pending.empty()) events |= EPOLLOUT;
    loop_.modify(c.fd.get(), events);
}

// The reason may be a reference to c.endWhy, so it is used only before the erase. onClosed is
// moved out because the erase destroys c, and runs last, when the map no longer holds this
// descriptor.
void ConnPath::close(Conn& c, const std::string& why) {
    closing(c, why);
    Log(name_ + ": " + c.peer + " closed (" + why + "): received " + std::to_string(c.received) +
        ", sent " + std::to_string(c.sent) + " bytes (" + std::to_string(conns_.size() - 1) + " left)");
    const int key = c.fd.get();
    std::function<void()> onClosed = std::move(c.onClosed);
    loop_.remove(key);
    conns_.erase(key);
    if (onClosed) onClosed();
}

void ConnPath::onEvent(int key, uint32_t events) {
    auto it = conns_.find(key);
    if (it == conns_.end()) return;
    Conn& c = *it->second;
    bool open = true;
    if (events & EPOLLERR) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(key, SOL_SOCKET, SO_ERROR, &err, &len);
        close(c, err ? ErrnoText(err) : "socket error");
        open = false;
    }
    // Flushing first frees buffer space, which can let mayRead() accept input in this same event.
    if (open && (events & EPOLLOUT)) open = flush(c);
    // A hang-up still tries the read first, so bytes that arrived before it are not lost.
    if (open && (events & (EPOLLIN | EPOLLHUP))) {
        if (!c.eof && mayRead(c)) {
            open = readClient(c);
        } else if (events & EPOLLHUP) {
            // Both directions are gone; waiting would only make the loop spin.
            close(c, "hang-up");
        }
    }
    changed();
}

}  // namespace devsim
