#pragma once
// Pieces shared by the two client-mode implementations: the worker base with the port-side
// steps (reading a block the application wrote, delivering a block to the application).

#include "transport/extlib.h"
#include "transport/mastertrans.h"

#include <QByteArray>
#include <atomic>
#include <vector>

namespace zelk {

// Longest wait of an idle worker: it is woken at once by data, by an open or close of the
// port and by a pause or end request, so this only bounds how often an idle port looks around.
constexpr int kIdleWaitMs = 1000;

class TClientTransThread : public TBaseTransClass {
public:
    explicit TClientTransThread(TBaseMasterTransClass* owner) : owner_(owner) {}

    // NTS: 1 while the network side counts as connected. Read by the STN and the main thread.
    std::atomic<uint8_t> NetConnected{0};

    // Reports a network event as this worker; call on this worker's own thread.
    void Report(TTCPIPEventType type, const QString& msg) { NotifyTCPIPEvent(type, msg); }

protected:
    TBaseMasterTransClass* owner_;

    // STN: reads what the application wrote into `block` (capacity kTransBufSize), once, or in
    // frame mode until the port is empty or the block is full (pausing `frameGapMs` between
    // reads). Returns the byte count.
    int ReadPortBlock(char* block, bool frameMode, int frameGapMs);

    // STN: waits up to `ms` for bytes from the application (or an open/close), ending early.
    void WaitPort(int ms);

    // NTS: hands `n` bytes to the application. A port that is closed drops them with the
    // fmt_comnotopen report. Bytes the application does not take in time stay pending and go
    // first in the next call of FlushPending, so nothing is lost to a slow reader.
    void DeliverToPort(const char* data, int n);
    // True while bytes wait for the application; tries to hand them over first.
    bool FlushPending();
    bool HasPending() const { return pendingOff_ < pending_.size(); }

private:
    void Delivered(const char* data, int n);
    QByteArray pending_;
    qsizetype pendingOff_ = 0;
};

}  // namespace zelk
