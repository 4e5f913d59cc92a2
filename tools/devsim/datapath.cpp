#include "tools/devsim/datapath.h"

#include "tools/devsim/net.h"
#include "tools/devsim/ptyend.h"
#include "tools/devsim/ringbuffer.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <vector>

namespace devsim {

namespace {

constexpr size_t kBufferSize = 256 * 1024;
constexpr size_t kPtyChunk = 64 * 1024;

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// The connection bookkeeping both paths share; they differ in where a client's bytes go
// and where a client's outgoing bytes come from.
class ConnPath : public DataPath {
public:
    ConnPath(EventLoop& loop, std::string name) : loop_(loop), name_(std::move(name)) {}

    void attach(Fd socket, const std::string& peer, std::function<void()> onClosed) override {
        PrepareDataSocket(socket.get());
        const int key = socket.get();
        auto conn = std::make_unique<Conn>();
        conn->fd = std::move(socket);
        conn->peer = peer;
        conn->onClosed = std::move(onClosed);
        conns_.emplace(key, std::move(conn));
        ++connections_;
        Log(name_ + ": " + peer + " connected (" + std::to_string(conns_.size()) + " now)");
        loop_.add(key, 0, [this, key](uint32_t events) { onEvent(key, events); });
        changed();
    }

    void shutdown() override {
        while (!conns_.empty()) close(*conns_.begin()->second, "simulator stopping");
        Log(name_ + ": totals: " + std::to_string(connections_) + " connections, received " +
            std::to_string(received_) + ", sent " + std::to_string(sent_) + " bytes" + extraTotals());
    }

protected:
    struct Conn {
        Fd fd;
        std::string peer;
        RingBuffer pending{kBufferSize};  // bytes on their way to this client
        uint64_t received = 0;
        uint64_t sent = 0;
        bool eof = false;  // the client has finished sending; close once pending is sent
        std::function<void()> onClosed;
    };

    // Reads once from a readable client; false when that closed the connection.
    virtual bool readClient(Conn& c) = 0;
    // Whether there is room for what this client sends.
    virtual bool mayRead(const Conn& c) const = 0;
    // Re-states what every descriptor is watched for, after anything that may change it.
    virtual void changed() {
        for (auto& entry : conns_) watch(*entry.second);
    }
    virtual std::string extraTotals() const { return {}; }

    // Accounts one read from c into a buffer; false when the connection was closed.
    bool afterRead(Conn& c, ssize_t n) {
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

    // Sends what is queued for c as far as the socket takes it; false when closed.
    bool flush(Conn& c) {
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
            close(c, "end of stream");
            return false;
        }
        return true;
    }

    // Keys of the current connections, for loops whose body may close some.
    std::vector<int> keys() const {
        std::vector<int> k;
        k.reserve(conns_.size());
        for (const auto& entry : conns_) k.push_back(entry.first);
        return k;
    }

    EventLoop& loop_;
    std::string name_;
    std::map<int, std::unique_ptr<Conn>> conns_;  // by descriptor

private:
    void watch(Conn& c) {
        uint32_t events = 0;
        if (!c.eof && mayRead(c)) events |= EPOLLIN;
        if (!c.pending.empty()) events |= EPOLLOUT;
        loop_.modify(c.fd.get(), events);
    }

    void close(Conn& c, const std::string& why) {
        Log(name_ + ": " + c.peer + " closed (" + why + "): received " + std::to_string(c.received) +
            ", sent " + std::to_string(c.sent) + " bytes (" + std::to_string(conns_.size() - 1) + " left)");
        const int key = c.fd.get();
        std::function<void()> onClosed = std::move(c.onClosed);
        loop_.remove(key);
        conns_.erase(key);
        if (onClosed) onClosed();
    }

    void onEvent(int key, uint32_t events) {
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
        if (open && (events & EPOLLOUT)) open = flush(c);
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

    uint64_t connections_ = 0;
    uint64_t received_ = 0;
    uint64_t sent_ = 0;
};

class EchoPath : public ConnPath {
public:
    using ConnPath::ConnPath;

private:
    bool mayRead(const Conn& c) const override { return c.pending.space() > 0; }

    bool readClient(Conn& c) override {
        if (!afterRead(c, c.pending.readFrom(c.fd.get()))) return false;
        return flush(c);  // at once rather than on the next EPOLLOUT: this is the latency path
    }
};

class BridgePath : public ConnPath {
public:
    BridgePath(EventLoop& loop, std::string name, int master)
        : ConnPath(loop, name), pty_(loop, name, master, [this](uint32_t events) { onPty(events); }),
          chunk_(new char[kPtyChunk]) {}

private:
    bool mayRead(const Conn&) const override { return pty_.queue().space() > 0; }

    bool readClient(Conn& c) override {
        if (!afterRead(c, pty_.queue().readFrom(c.fd.get()))) return false;
        pty_.flush();
        return true;
    }

    void changed() override {
        ConnPath::changed();
        pty_.watch(!conns_.empty() && roomForPty() > 0);
    }

    std::string extraTotals() const override { return "; " + pty_.totals(); }

    // What every client can still take: the pty is read only as far as the fullest allows.
    size_t roomForPty() const {
        size_t room = kPtyChunk;
        for (const auto& entry : conns_) room = std::min(room, entry.second->pending.space());
        return room;
    }

    void onPty(uint32_t events) {
        if (events & EPOLLOUT) pty_.flush();
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readPty();
        changed();
    }

    void readPty() {
        const size_t room = conns_.empty() ? 0 : roomForPty();
        size_t got = 0;
        // A pty read returns at most about 4 KB; gather a larger block per round.
        while (got < room) {
            const size_t n = pty_.read(chunk_.get() + got, room - got);
            if (n == 0) break;
            got += n;
        }
        if (got == 0) return;
        for (int key : keys()) {
            Conn& c = *conns_.at(key);
            c.pending.append(chunk_.get(), got);
            flush(c);
        }
    }

    PtyEnd pty_;
    std::unique_ptr<char[]> chunk_;  // uninitialised: no memory until the pty is read
};

}  // namespace

std::unique_ptr<DataPath> MakeEchoPath(EventLoop& loop, const std::string& name) {
    return std::make_unique<EchoPath>(loop, name);
}

std::unique_ptr<DataPath> MakeBridgePath(EventLoop& loop, const std::string& name, int master) {
    return std::make_unique<BridgePath>(loop, name, master);
}

}  // namespace devsim
