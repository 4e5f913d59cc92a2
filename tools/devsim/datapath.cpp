#include "tools/devsim/datapath.h"

#include "tools/devsim/connpath.h"
#include "tools/devsim/ptyend.h"

#include <algorithm>
#include <sys/epoll.h>

namespace devsim {

namespace {

constexpr size_t kPtyChunk = 64 * 1024;

class EchoPath : public ConnPath {
public:
    using ConnPath::ConnPath;

private:
    bool mayRead(const Conn& c) const override { return c.pending.space() > 0; }

    bool readClient(Conn& c) override {
        if (!readInto(c, c.pending)) return false;
        return flush(c);  // at once rather than on the next EPOLLOUT: this is the latency path
    }
};

class BridgePath : public ConnPath {
public:
    BridgePath(EventLoop& loop, std::string name, int master, std::string richTag)
        : ConnPath(loop, name, std::move(richTag)), pty_(loop, name, master, [this](uint32_t events) { onPty(events); }),
          chunk_(new char[kPtyChunk]) {}

private:
    bool mayRead(const Conn&) const override { return pty_.queue().space() > 0; }

    bool readClient(Conn& c) override {
        if (!readInto(c, pty_.queue())) return false;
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

std::unique_ptr<DataPath> MakeEchoPath(EventLoop& loop, const std::string& name, const std::string& richTag) {
    return std::make_unique<EchoPath>(loop, name, richTag);
}

std::unique_ptr<DataPath> MakeBridgePath(EventLoop& loop, const std::string& name, int master,
                                         const std::string& richTag) {
    return std::make_unique<BridgePath>(loop, name, master, richTag);
}

}  // namespace devsim
