#pragma once
// The simulator's end of a device's pseudo-terminal, as the bridges use it: the master watched
// on the loop, a fixed queue of bytes on their way to the pty, and the byte counts both ways.
// A pty failure (which cannot happen while PtyDevice holds the slave open) is logged once and
// ends the relaying instead of making the loop spin. Loop thread only.

#include "tools/devsim/eventloop.h"
#include "tools/devsim/ringbuffer.h"

#include <string>

namespace devsim {

class PtyEnd {
public:
    // Watches `master` (non-blocking, owned by the caller, outliving this object); `handler`
    // gets its events. `name` prefixes the log line of a failure.
    PtyEnd(EventLoop& loop, std::string name, int master, EventLoop::Handler handler);
    ~PtyEnd();
    PtyEnd(const PtyEnd&) = delete;
    PtyEnd& operator=(const PtyEnd&) = delete;

    RingBuffer& queue() { return toPty_; }  // bytes on their way to the pty
    const RingBuffer& queue() const { return toPty_; }
    // Writes what is queued as far as the pty takes it now.
    void flush();
    // One read of at most n bytes; 0 when nothing is there now or the pty failed.
    size_t read(char* data, size_t n);
    // Watches for reading when `wantRead`, and for writing while bytes are queued.
    void watch(bool wantRead);
    bool failed() const { return failed_; }
    std::string totals() const;  // "pty read N, written N bytes"

private:
    void fail(int err);

    EventLoop& loop_;
    std::string name_;
    const int master_;
    RingBuffer toPty_;
    bool failed_ = false;
    uint64_t read_ = 0;
    uint64_t written_ = 0;
};

}  // namespace devsim
