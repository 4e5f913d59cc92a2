#pragma once
// The port-side steps of a transfer: taking what the application wrote, and delivering bytes
// to the application without loss. Every mode uses them: client mode on its two workers,
// server mode on the thread of each connected peer, UDP mode through the non-blocking queue.
//
// Threads: one object belongs to one worker and is used on that worker's thread only (the
// queue path may be used by whichever single thread owns the object instead).
//
// Delivery is bound to the application's open session: bytes received while a program has the
// port open reach that program or nobody. What still waits when it closes the port is dropped
// with the "port not open" report, never handed to the next program.

#include "transport/basetrans.h"
#include "transport/extlib.h"

#include <QByteArray>
#include <cstdint>

namespace zelk {

class TPortSide {
public:
    TPortSide(TBaseTransClass& worker, TBaseMainTransClass* owner) : w_(worker), owner_(owner) {}

    // Reads what the application wrote into `block` (kTransBufSize bytes): once, or in frame mode
    // until the port is empty or the block is full (pausing `frameGapMs` between reads). Bytes a
    // program wrote just before it closed the port are read too: a real line sends them.
    int ReadBlock(char* block, bool frameMode, int frameGapMs);

    // The next block for the network in `block`: what the application wrote (offered to the
    // extension library first) or, with the port closed and a library loaded, what the library
    // supplies. Counts it in SerialInBytes. 0 when there was nothing: it waited (without a time
    // limit while idle, `pollMs` while a library must be asked).
    int NextSerialBlock(char* block, bool frameMode, int frameGapMs, int pollMs);

    // Hands `n` bytes to the application of the current session, counting NetInBytes. A closed
    // port drops them with the report. What the application does not take within `waitMs`
    // stays queued for Flush. With `session` other than 0 (VSPort::Session() taken before the
    // bytes were received) they are for that session only: bytes that came in while the port
    // was closed do not reach a program that opened it since.
    void Deliver(const char* data, int n, int waitMs = kWriteSliceMs, uint64_t session = 0);
    // The non-blocking form: writes what fits now and queues the rest.
    void Queue(const char* data, int n) { Deliver(data, n, 0); }
    // Writes what fits now to the open session `received` and queues the rest, raising no
    // report and never waiting; false (nothing done) when nothing is queued only because the
    // port is closed, the session changed, or earlier bytes still wait.
    bool TryDeliverNow(const char* data, int n, uint64_t received);
    // Tries to hand the queued bytes over, waiting up to `waitMs`. True while bytes still wait.
    bool Flush(int waitMs = kWriteSliceMs);
    bool HasPending() const { return off_ < pending_.size(); }

    // How long one write waits for the application before the worker looks at its pause flag.
    static constexpr int kWriteSliceMs = 200;

private:
    // Writes to the open `session`, keeping what the program did not take yet.
    void Write(const char* data, int n, int waitMs, uint64_t session);
    void Delivered(const char* data, int n);
    void DropClosed();

    TBaseTransClass& w_;
    TBaseMainTransClass* owner_;
    QByteArray pending_;
    qsizetype off_ = 0;
    uint64_t session_ = 0;   // the session the pending bytes belong to
};

}  // namespace zelk
