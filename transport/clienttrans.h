#pragma once
// Pieces shared by the two client-mode implementations: the worker base with the port-side
// steps (reading a block the application wrote, delivering a block to the application).

#include "transport/extlib.h"
#include "transport/mastertrans.h"

#include <QByteArray>
#include <atomic>
#include <vector>

namespace zelk {

// An idle worker waits without a time limit: data, an open or close of the port and a pause
// or end request each wake it at once, so many idle ports cost no wake-ups at all.
constexpr int kIdleWaitMs = -1;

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

    // STN: the next block to send, in `block`: what the application wrote (offered to the
    // extension library first) or, with the port closed and a library loaded, what the library
    // supplies. Counts it in SerialInBytes. 0 when there is nothing this cycle (it waited).
    int NextSerialBlock(char* block, bool frameMode, int frameGapMs, int stnWaitMs);

    static QString Msg(const char* key);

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

// What both client-mode transfer objects share: the start and stop sequence around their
// STN/NTS pair, track hooks and counters. A subclass owns the workers and the client and
// supplies the connect step of the start.
class TClientTransClass : public TBaseMasterTransClass {
    Q_OBJECT
public:
    using TBaseMasterTransClass::TBaseMasterTransClass;

    uint8_t NetConnected() const { return nts_->NetConnected; }

    void ApplyVSPInfo(const TVSPInfo& info, bool reset) override;
    // Main thread, bound to OnSyn_RichPacket: the header-only packet for the new line settings.
    void HandleRichPacket(QObject* sender, TVSPInfo info);

    bool StartMapping(TVSPInfo& info, bool raiseOnError) override;
    bool StopMapping(bool terminate) override;
    bool SetTrackHooks(TTrackDataEvent recv, TTrackDataEvent send) override;
    bool ClearTrackHooks() override;
    int64_t NetOutBytes() const override { return stn_->NetOutBytes; }
    int64_t SerialOutBytes() const override { return nts_->SerialOutBytes; }
    int64_t NetInBytes() const override { return nts_->NetInBytes; }
    int64_t SerialInBytes() const override { return stn_->SerialInBytes; }

protected:
    // The connect step of the start (only for a mapping marked Active). Raises ZelkError with
    // the reason when the connection cannot be made.
    virtual void ConnectOnStart(TVSPInfo& info) = 0;
    // The client's host and port, taken over from the mapping.
    virtual void SetEndPoint(const QString& host, int port) = 0;
    // Sends a whole packet on the client from the main thread; errors are swallowed.
    virtual void SendPacket(const QByteArray& pkt) = 0;
    void WakeWorkers() override;
    // Called by the subclass constructor with its two workers (created paused).
    void SetWorkers(TClientTransThread* stn, TClientTransThread* nts);
    bool WorkersPaused() const { return !stn_->Started() || stn_->Suspended(); }

private:
    TClientTransThread* stn_ = nullptr;
    TClientTransThread* nts_ = nullptr;
};

}  // namespace zelk
