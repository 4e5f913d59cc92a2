#pragma once
// Client mode's one cycle. Both implementations (raw sockets, TCPIPIntf 1; the blocking client
// layer, the default) run the same STN and NTS loops over a TClientLink; they differ only in
// the link and in a few settings they honour (TClientPolicy).
//
// Who does what: the NTS owns the connection (connects, receives, notices loss, reconnects)
// and delivers to the port; the STN reads the port and sends every packet, also the
// settings headers the main thread asks for. The main thread never touches the network.
//
// Connection: none --NTS Connect ok--> connected --Receive: kClosed / send error--> none.
// The NTS connects when its keep-connection rule wants a connection (always; while the port
// is open; or on demand) or when the STN asks because it holds a block for a connection that
// has gone. Whatever the peer sent before it went away is read (delivered or, with the port
// closed, handled as closed-port data) before a new connection replaces it.

#include "transport/clientlink.h"
#include "transport/extlib.h"
#include "transport/linkframing.h"
#include "transport/mastertrans.h"
#include "transport/portside.h"

#include <QByteArray>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zelk {

// The settings a mapping's workers run with: copied on the main thread at each start, so the
// workers never read process-wide state that the main thread may change.
struct TClientSettings {
    enum Keep : uint8_t { keep_whileopen, keep_always, keep_ondemand };
    int ntsWait = 10, stnWait = 10, frameGap = 1, retryMs = 1000, timeout = 500;
    bool frameMode = false;
    Keep keep = keep_whileopen;
    int closedBufMode = 0;          // WhenVSPCloseBufMode: 0 drops network data while closed
    bool connectOnStart = false;
    bool holdWhileDisconnected = false;  // RetryCntLev 1: leave the bytes in the port
    bool honourMasterCom = false;   // a master-COM mapping never reads the network
    bool trackPacket = false;       // the send track hook sees the packet, not the block
    bool keepAlive = true;
    int keepAliveTime = 2000, keepAliveInterval = 1000;
};

// What tells the two implementations apart.
struct TClientPolicy {
    virtual ~TClientPolicy() = default;
    virtual TClientSettings Read(const TVSPInfo& info) const = 0;
};

class TClientTransClass;

// State the two workers of one mapping share.
struct TClientShared {
    std::atomic<uint8_t> netConnected{0};
    std::atomic<bool> ntsRests{false};   // the NTS waits without a time limit
    // The STN asks for a connection by raising `requested`; the NTS sets `answered` to the
    // request it served once an attempt that began after that request has ended.
    std::atomic<uint64_t> requested{0};
    std::atomic<uint64_t> answered{0};
    bool Wanted() const { return requested.load() > answered.load(); }
    void Answer(uint64_t request) {
        uint64_t a = answered.load();
        while (a < request && !answered.compare_exchange_weak(a, request)) {
        }
    }
    std::mutex headerMu;
    std::optional<QByteArray> header;    // the latest settings header to send
    // Port control on the data connection (Telnet); set while both workers are paused.
    std::unique_ptr<TLinkFraming> framing;
    TClientSettings cfg;                 // written while both workers are paused
};

class TClientWorker : public TBaseTransClass {
public:
    TClientWorker(TClientTransClass* owner, TClientLink& link, TClientShared& shared);

protected:
    static QString Msg(const char* key);
    std::vector<char>& Buffer();   // one block, allocated when first needed
    // Shows a state code on the main thread (ignored when negative).
    void PostState(int state);

    TClientTransClass* owner_;
    TClientLink& link_;
    TClientShared& sh_;
    TPortSide port_;

private:
    std::vector<char> buf_;
};

class TClientNTS final : public TClientWorker {
public:
    using TClientWorker::TClientWorker;
    TBaseTransClass* Stn = nullptr;

protected:
    void Execute() override;

private:
    bool WantConnection(bool open, bool lib) const;
    bool Connect(bool atStart);
    void Connected(bool report);
    void Lost(bool open);
    void RestAfterFailure(int ms);
    void QueueSettingsHeader();
    bool MasterCom() const;
    // The peer's bytes through the framing, in place (decoding only shrinks). False: the
    // stream is broken and the connection was given up.
    bool Unframe(char* buf, int& n, bool open);
    bool headerSent_ = false;
    QByteArray decoded_;
    // A connection that ends right after it was made counts as a failed attempt: the next one
    // waits out the retry interval, so a device that accepts and closes at once is not
    // connected to thousands of times a second.
    std::chrono::steady_clock::time_point connectedAt_{}, restUntil_{};
};

class TClientSTN final : public TClientWorker {
public:
    using TClientWorker::TClientWorker;
    TBaseTransClass* Nts = nullptr;

protected:
    void Execute() override;

private:
    bool EnsureConnection();
    void SendStep();
    void Sent();
    // The framing's control goes out between data packets; data waits for its opening.
    // True when it did something (the loop goes round again).
    bool FramingStep();
    QByteArray control_;
    QByteArray packet_;
    qsizetype packetOff_ = 0;
    QByteArray block_;        // the port bytes the packet carries (empty for a header)
};

// The client-mode transfer object: one link, one STN, one NTS.
class TClientTransClass : public TBaseMasterTransClass {
    Q_OBJECT
public:
    TClientTransClass(std::unique_ptr<TClientLink> link, std::unique_ptr<TClientPolicy> policy,
                      QObject* parent = nullptr);
    ~TClientTransClass() override;

    uint8_t NetConnected() const { return shared_.netConnected; }
    TClientLink& Link() { return *link_; }

    QString ReadTCPIPName() override;
    void ApplyVSPInfo(const TVSPInfo& info, bool reset) override;
    void DeriveLiveInfo(TVSPInfo& live) override;
    // Main thread, bound to OnSyn_RichPacket: the STN sends the header for the new settings.
    void HandleRichPacket(QObject* sender, TVSPInfo info);
    void HandleBaudRate(int baudrate) override;
    void HandleLineControl(int stopBits, int parity, int wordLength) override;

    bool StartMapping(TVSPInfo& info, bool raiseOnError) override;
    bool StopMapping(bool terminate) override;
    bool SetTrackHooks(TTrackDataEvent recv, TTrackDataEvent send) override;
    bool ClearTrackHooks() override;
    int64_t NetOutBytes() const override { return stn_->NetOutBytes; }
    int64_t SerialOutBytes() const override { return nts_->SerialOutBytes; }
    int64_t NetInBytes() const override { return nts_->NetInBytes; }
    int64_t SerialInBytes() const override { return stn_->SerialInBytes; }

    // Worker side: asks the STN to send a settings header.
    void QueueHeader(QByteArray pkt);
    // Any thread: the STN has framing control to send.
    void WakeSender();

protected:
    void WakeWorkers() override;

private:
    bool WorkersPaused() const { return !stn_->Started() || (stn_->Suspended() && nts_->Suspended()); }

    std::unique_ptr<TClientLink> link_;
    std::unique_ptr<TClientPolicy> policy_;
    TClientShared shared_;
    std::unique_ptr<TClientSTN> stn_;
    std::unique_ptr<TClientNTS> nts_;
};

}  // namespace zelk
