#pragma once
// The connection bookkeeping every TCP data path shares: one record per client with the fixed
// ring of bytes on their way to it, reading with back-pressure, sending, the log of each
// connection's life and the totals. Subclasses say where a client's bytes go (readClient) and
// when there is room for them (mayRead). Loop thread only.

#include "tools/devsim/datapath.h"
#include "tools/devsim/ringbuffer.h"
#include "tools/devsim/syncwire.h"

#include <map>
#include <vector>

namespace devsim {

class ConnPath : public DataPath {
public:
    // With a non-empty `richTag` what clients send is a stream of in-band header frames (see
    // readInto); each header is recorded as "<richTag> bps=.. parity=.. data=.. stop=.. len=..".
    ConnPath(EventLoop& loop, std::string name, std::string richTag = {});

    void attach(Fd socket, const std::string& peer, std::function<void()> onClosed) override;
    void shutdown() override;

protected:
    struct Conn {
        Fd fd;
        std::string peer;
        RingBuffer pending;  // bytes on their way to this client
        uint64_t received = 0;
        uint64_t sent = 0;
        bool eof = false;  // the client has finished sending; close once pending is sent
        const char* endWhy = "end of stream";  // why, when eof closes it
        std::function<void()> onClosed;
        RichFrames frames;  // only used with a rich tag
        Conn();
    };

    // Reads once from a readable client; false when that closed the connection.
    virtual bool readClient(Conn& c) = 0;
    // Whether there is room for what this client sends.
    virtual bool mayRead(const Conn& c) const = 0;
    // Re-states what every descriptor is watched for, after anything that may change it.
    virtual void changed();
    virtual std::string extraTotals() const { return {}; }
    // Called when a connection is about to be closed, before it is logged and forgotten.
    virtual void closing(Conn&, const std::string& /*why*/) {}

    // One read from c into `dest` (which must have room): the bytes as they come, or with a
    // rich tag only the payloads of the frames, the headers recorded. An invalid header is
    // recorded as "<richTag> bad header HEX" and ends the connection once what came before it
    // was passed on. False when closed.
    bool readInto(Conn& c, RingBuffer& dest);
    // Accounts one read from c into a buffer; false when the connection was closed.
    bool afterRead(Conn& c, ssize_t n);
    // Sends what is queued for c as far as the socket takes it; false when closed.
    bool flush(Conn& c);
    void close(Conn& c, const std::string& why);
    // Keys of the current connections, for loops whose body may close some.
    std::vector<int> keys() const;

    EventLoop& loop_;
    std::string name_;
    std::map<int, std::unique_ptr<Conn>> conns_;  // by descriptor

private:
    void watch(Conn& c);
    void onEvent(int key, uint32_t events);

    std::string richTag_;
    std::unique_ptr<char[]> scratch_;  // a rich read before its headers are taken out
    uint64_t connections_ = 0;
    uint64_t received_ = 0;
    uint64_t sent_ = 0;
};

}  // namespace devsim
