#include "transport/clienttrans.h"

#include "core/error.h"
#include "core/msgbox.h"
#include "core/msgtext.h"
#include "core/postqueued.h"
#include "core/settings.h"
#include "transport/linesync.h"
#include "vsport/vsport.h"

#include <QPointer>
#include <chrono>
#include <cstring>
#include <sys/socket.h>

namespace zelk {

namespace {
constexpr int kAnswerGraceMs = 5000;
constexpr auto kShortLived = std::chrono::milliseconds(500);
}  // namespace

TClientWorker::TClientWorker(TClientTransClass* owner, TClientLink& link, TClientShared& shared)
    : owner_(owner), link_(link), sh_(shared), port_(*this, owner) {}

QString TClientWorker::Msg(const char* key) { return GetMsgText(QLatin1String(key)); }

std::vector<char>& TClientWorker::Buffer() {
    if (buf_.empty()) buf_.resize(kTransBufSize);
    return buf_;
}

void TClientWorker::PostState(int state) {
    if (state < 0) return;
    QPointer<TClientTransClass> o(owner_);
    PostQueued(owner_, [o, state] {
        if (o) o->ShowState(state);
    });
}

namespace {
// Read from the pty this instant: a program that changes the speed and then writes must have
// its setting on the wire before those bytes, and the driver's event may come later.
TLinkLine LineOf(VSPort& p) {
    VSPort::Line now;
    if (p.ReadLineNow(now)) return {now.baud > 0 ? now.baud : p.Baudrate(), p.Databits(), now.parity, now.stopBits, now.flow};
    return {p.Baudrate(), p.Databits(), p.Parity(), p.StopBits(), p.FlowControl()};
}
}  // namespace

// ---------------------------------------------------------------------------
// Network to serial

bool TClientNTS::MasterCom() const { return sh_.cfg.honourMasterCom && owner_->LiveInfo().IsMasterCom; }

bool TClientNTS::WantConnection(bool open, bool lib) const {
    if (sh_.Wanted()) return true;
    switch (sh_.cfg.keep) {
    case TClientSettings::keep_always: return true;
    case TClientSettings::keep_whileopen: return open || lib;
    case TClientSettings::keep_ondemand: return false;
    }
    return false;
}

void TClientNTS::QueueSettingsHeader() {
    QByteArray pkt;
    GLineSync().MakeRichPacket(Port, nullptr, 0, pkt);
    if (!pkt.isEmpty()) owner_->QueueHeader(pkt);
}

bool TClientNTS::Connect(bool atStart) {
    if (!atStart) NotifyTCPIPEvent(tet_TryReConnect, Msg("msg_reconnect"));
    if (PauseOrEndRequested()) return false;
    const uint64_t serving = sh_.requested.load();
    // Before the connection exists, so the STN never sends data on it ahead of the opening.
    if (sh_.framing) sh_.framing->Begin();
    const QString why = link_.Connect(sh_.cfg.timeout, StopFd());
    const bool ok = why.isEmpty();
    if (ok) Connected(!atStart);
    else sh_.netConnected = 0;
    sh_.Answer(serving);
    if (Stn) Stn->Wake();
    if (!ok && atStart) NotifyTCPIPEvent(tet_errorConnect, why);
    return ok;
}

void TClientNTS::Connected(bool report) {
    sh_.netConnected = 1;
    connectedAt_ = std::chrono::steady_clock::now();
    ApplyKeepAlive(link_.Socket(), sh_.cfg.keepAlive, sh_.cfg.keepAliveTime, sh_.cfg.keepAliveInterval);
    TVSPInfo copy = owner_->VSPInfo();
    copy.SynOnConnect = true;
    GLineSync().SynLineParams(copy, syt_connected);
    if (copy.State != 0) PostState(copy.State);
    if (sh_.framing) owner_->WakeSender();   // the opening is due
    if (report) NotifyTCPIPEvent(tet_Connected, Msg("msg_connect"));
    QueueSettingsHeader();
    headerSent_ = Port->PortOpened();
}

bool TClientNTS::Unframe(char* buf, int& n, bool open) {
    TLinkFraming& f = *sh_.framing;
    decoded_.resize(0);
    const TLinkFraming::Found found = f.Decode(buf, n, decoded_);
    PostState(f.TakeState());
    if (found.modemLines >= 0) {
        Port->SetModemLineA(found.modemLines & 1);
        Port->SetModemLineB(found.modemLines & 2);
        Port->SetModemLineC(found.modemLines & 4);
        Port->SetModemLineD(found.modemLines & 8);
    }
    if (found.controlDue) owner_->WakeSender();
    if (found.broken) {
        // A device that keeps sending the same garbage gets one connection per retry interval.
        restUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(sh_.cfg.retryMs);
        Lost(open);
        return false;
    }
    n = static_cast<int>(decoded_.size());
    if (n > 0) std::memcpy(buf, decoded_.constData(), static_cast<size_t>(n));
    return true;
}

void TClientNTS::RestAfterFailure(int ms) {
    // The whole retry interval, also while the STN asks again: a program that keeps writing to
    // a port whose device server is down must not turn every block into a connect.
    // With an extension library the network side is not read meanwhile: the library is asked
    // for port data each NTSWait instead.
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!PauseOrEndRequested()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        if (!extlib::Loaded()) {
            WaitReadable(-1, static_cast<int>(left));
            continue;
        }
        int n = 0;
        if (extlib::VComQueryEvent(owner_, PortName, Buffer().data(), n) && n > 0)
            port_.Deliver(Buffer().data(), std::min(n, kTransBufSize));
        WaitReadable(-1, std::min(static_cast<int>(left), sh_.cfg.ntsWait));
    }
}

void TClientNTS::Lost(bool open) {
    link_.Close(false);
    const bool was = sh_.netConnected.exchange(0) != 0;
    if (was && std::chrono::steady_clock::now() - connectedAt_ < kShortLived)
        restUntil_ = std::max(restUntil_, connectedAt_ + std::chrono::milliseconds(sh_.cfg.retryMs));
    if (Stn) Stn->Wake();
    // A connection that is re-made at once reports the attempt instead.
    if (was && !WantConnection(open, extlib::Loaded())) NotifyTCPIPEvent(tet_errorConnect, Msg("msg_TCPIPDisconnect"));
}

void TClientNTS::Execute() {
    const TClientSettings cfg = sh_.cfg;
    headerSent_ = Port->PortOpened();
    if (cfg.connectOnStart) Connect(true);
    if (!CheckPoint()) return;
    if (link_.Connected()) {
        sh_.netConnected = 1;
        NotifyTCPIPEvent(tet_Connected, Msg("msg_connect"));
    } else {
        sh_.netConnected = 0;
        NotifyTCPIPEvent(tet_errorConnect, Msg("msg_TCPIPDisconnect"));
    }

    while (CheckPoint()) {
        try {
            // What the application has not taken yet goes first; nothing more is read meanwhile,
            // so a slow reader holds the peer back.
            if (port_.HasPending() && port_.Flush()) continue;
            const bool open = Port->PortOpened();
            const bool lib = extlib::Loaded();

            if (!link_.Connected()) {
                if (sh_.netConnected) Lost(open);
                if (WantConnection(open, lib)) {
                    const auto now = std::chrono::steady_clock::now();
                    if (now < restUntil_) {
                        RestAfterFailure(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(restUntil_ - now).count()));
                        continue;
                    }
                    if (!Connect(false)) RestAfterFailure(cfg.retryMs);
                    continue;
                }
                int n = 0;
                if (lib && extlib::VComQueryEvent(owner_, PortName, Buffer().data(), n)) {
                    if (n > 0) port_.Deliver(Buffer().data(), std::min(n, kTransBufSize));
                } else {
                    WaitReadable(-1, lib ? cfg.ntsWait : -1);
                }
                continue;
            }

            // The STN asked while an attempt that began before its request was under way: the
            // connection it asked for is this one, if it is alive. A dead one is read to its end
            // below, and replaced.
            if (sh_.Wanted() && !link_.PeerGone()) {
                sh_.Answer(sh_.requested.load());
                if (Stn) Stn->Wake();
            }
            if (!open) headerSent_ = false;
            else if (!headerSent_) {
                QueueSettingsHeader();
                headerSent_ = true;
            }
            if (MasterCom()) {
                int n = 0;
                if (lib && extlib::VComQueryEvent(owner_, PortName, Buffer().data(), n) && n > 0)
                    port_.Deliver(Buffer().data(), std::min(n, kTransBufSize));
                else WaitReadable(-1, lib ? cfg.ntsWait : -1);
                continue;
            }
            // Buffer mode keeps what arrives while the port is closed in the socket for the next
            // program; otherwise it is read and dropped, so no later program sees it.
            if (!open && !lib && cfg.closedBufMode != 0 && !sh_.Wanted()) {
                WaitReadable(-1, -1);
                continue;
            }
            const int sock = link_.Socket();
            if (!SockWaitReadable(sock, 0)) {
                if (lib) {
                    WaitReadable(sock, cfg.ntsWait);
                } else {
                    // Keep-alive does not probe while sent data waits for its acknowledgement:
                    // then look now and then whether the peer still answers. The STN wakes a
                    // resting NTS when it sends, so that an idle mapping has no timer.
                    sh_.ntsRests = true;
                    const bool watch = cfg.keepAlive && SockOutstanding(sock) > 0;
                    if (watch) sh_.ntsRests = false;
                    const bool woke = WaitReadable(sock, watch ? std::max(cfg.keepAliveInterval, 200) : -1);
                    sh_.ntsRests = false;
                    if (!woke && watch && !PauseOrEndRequested() &&
                        SockSendLooksDead(sock, KeepAliveLimitMs(cfg.keepAliveTime, cfg.keepAliveInterval)))
                        ::shutdown(sock, SHUT_RDWR);   // read to its end below, then replaced
                    continue;
                }
            }
            // Taken before the bytes are read: what came while the port was closed stays the
            // closed port's, even when a program opens it before they are handed over.
            const uint64_t session = cfg.closedBufMode == 0 && !lib ? Port->Session() : 0;
            const bool openAtReceive = Port->PortOpened();
            char* buf = Buffer().data();
            int n = link_.Receive(buf, kTransBufSize);
            if (n == TClientLink::kClosed) {
                Lost(open);
                continue;
            }
            if (n > 0 && sh_.framing && !Unframe(buf, n, open)) continue;
            extlib::NetRecEvent(owner_, PortName, buf, n);
            if (n <= 0) continue;
            n = std::min(n, kTransBufSize);
            if (!openAtReceive && !lib && cfg.closedBufMode == 0) {
                NetInBytes += n;  // nobody listens: dropped
                continue;
            }
            port_.Deliver(buf, n, TPortSide::kWriteSliceMs, session);
        } catch (...) {
            NotifyTCPIPEvent(tet_errorRecv, Msg("error_tcpiprecverror"));
            sh_.netConnected = 0;
            link_.Close(true);
            SleepFor(cfg.ntsWait);
        }
    }
}

// ---------------------------------------------------------------------------
// Serial to network

bool TClientSTN::EnsureConnection() {
    if (link_.Connected() && !link_.PeerGone()) return true;
    // The NTS makes connections: ask it, and wait for the outcome of its next attempt. A
    // connection that went away while nobody sent (the device restarted overnight) is replaced
    // before the block goes out, after what the peer sent before going was read.
    using Clock = std::chrono::steady_clock;
    const TClientSettings& cfg = sh_.cfg;
    const uint64_t mine = ++sh_.requested;
    if (Nts) Nts->Wake();
    // The answer comes within one connect time-out unless the NTS is held up (a slow reader):
    // then the block waits a little longer rather than being dropped.
    const auto deadline = Clock::now() + std::chrono::milliseconds(2 * cfg.timeout + cfg.retryMs + kAnswerGraceMs);
    while (!PauseOrEndRequested() && sh_.answered.load() < mine) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        WaitReadable(-1, static_cast<int>(left));
    }
    sh_.Answer(mine);  // not answered in time: the request lapses
    return link_.Connected() && !link_.PeerGone();
}

void TClientSTN::Sent() {
    if (!block_.isEmpty()) {
        if (sh_.cfg.trackPacket) {
            int count = static_cast<int>(packet_.size());
            extlib::AfterVComRecEvent(owner_, PortName, packet_.data(), count);
            count = std::clamp(count, 0, static_cast<int>(packet_.size()));
            NetOutBytes += block_.size();
            TrackSend(count, packet_.constData());
        } else {
            int count = static_cast<int>(block_.size());
            extlib::AfterVComRecEvent(owner_, PortName, block_.data(), count);
            count = std::clamp(count, 0, static_cast<int>(block_.size()));
            NetOutBytes += count;
            TrackSend(count, block_.constData());
        }
    }
    packet_.clear();
    block_.clear();
    packetOff_ = 0;
}

void TClientSTN::SendStep() {
    int err = 0;
    const int left = static_cast<int>(packet_.size() - packetOff_);
    const int n = link_.Send(packet_.constData() + packetOff_, left, err);
    if (n > 0) {
        packetOff_ += n;
        if (sh_.ntsRests.exchange(false) && Nts) Nts->Wake();   // it watches what is in flight
    }
    if (packetOff_ >= packet_.size()) {
        Sent();
        return;
    }
    if (err == EAGAIN) {
        // The peer reads nothing now: wait for room without a limit, reading nothing more from
        // the port, so the application is held back. Now and then look whether the peer still
        // answers: one that died meanwhile is given up after the keep-alive time, and the rest
        // goes on a new connection.
        const TClientSettings& cfg = sh_.cfg;
        const int sock = link_.Socket();
        const int look = cfg.keepAlive ? std::max(cfg.keepAliveInterval, 200) : -1;
        if (!WaitSocket(sock, POLLOUT, look) && cfg.keepAlive && !PauseOrEndRequested() &&
            SockSendLooksDead(sock, KeepAliveLimitMs(cfg.keepAliveTime, cfg.keepAliveInterval))) {
            ::shutdown(sock, SHUT_RDWR);   // the NTS sees the end and makes a new connection
            if (EnsureConnection()) return;
            NotifyTCPIPEvent(tet_errorSend, Msg("error_tcpipsenderror"));
            Sent();
        }
        return;
    }
    // The connection broke under the send (or was gone): the rest goes on a new one.
    if (EnsureConnection()) return;
    NotifyTCPIPEvent(tet_errorSend, Msg("error_tcpipsenderror"));
    Sent();
}

bool TClientSTN::FramingStep() {
    TLinkFraming* f = sh_.framing.get();
    if (!f || packetOff_ > 0) return false;   // never inside a data packet
    if (!link_.Connected()) {
        control_.clear();   // a new connection gets its own opening
        return false;
    }
    if (const int flushed = Port->TakeFlushes()) f->Flushed(flushed);
    if (control_.isEmpty()) f->TakeControl(LineOf(*Port), control_);
    PostState(f->TakeState());
    if (!control_.isEmpty()) {
        int err = 0;
        const int n = link_.Send(control_.constData(), static_cast<int>(control_.size()), err);
        if (n > 0) control_.remove(0, n);
        if (control_.isEmpty()) return true;
        if (err == EAGAIN) WaitSocket(link_.Socket(), POLLOUT, 200);
        else control_.clear();   // the connection broke: the NTS makes a new one
        return true;
    }
    const int hold = f->HoldDataMs();
    PostState(f->TakeState());
    if (hold <= 0) return false;
    WaitReadable(-1, hold);   // the NTS wakes us when the device answers
    return true;
}

void TClientSTN::Execute() {
    const TClientSettings cfg = sh_.cfg;
    while (CheckPoint()) {
        try {
            if (FramingStep()) continue;
            if (!packet_.isEmpty()) {
                SendStep();
                continue;
            }
            bool headerDue = false;
            {
                std::lock_guard lock(sh_.headerMu);
                headerDue = sh_.header.has_value();
                sh_.header.reset();
            }
            // Built now from the port: a block read since it was queued already carried newer
            // settings, and the header must not take them back.
            if (headerDue) GLineSync().MakeRichPacket(Port, nullptr, 0, packet_);
            if (!packet_.isEmpty()) {
                if (link_.Connected()) SendStep();
                else packet_.clear();  // a new connection gets its own header
                continue;
            }
            const bool open = Port->PortOpened();
            if (cfg.holdWhileDisconnected && open && !link_.Connected()) {
                // The bytes stay in the port until the NTS has a connection; it wakes us.
                WaitReadable(-1, -1);
                continue;
            }
            if (!open && Port->RxCount() <= 0 && !extlib::Loaded()) {
                WaitPortActivity(-1);  // idle: no buffer, no wake-ups
                continue;
            }
            char* block = Buffer().data();
            const int total = port_.NextSerialBlock(block, cfg.frameMode, cfg.frameGap, cfg.stnWait);
            if (total <= 0) continue;
            if (!EnsureConnection()) {
                NotifyTCPIPEvent(tet_errorSend, Msg("error_tcpipsenderror"));
                continue;
            }
            if (sh_.framing) {
                packet_.clear();
                sh_.framing->Encode(block, total, packet_);
            } else {
                GLineSync().MakeRichPacket(Port, block, total, packet_);
            }
            if (packet_.isEmpty()) {
                packet_.clear();
                continue;
            }
            block_ = QByteArray(block, total);
            packetOff_ = 0;
            if (sh_.framing) continue;   // control and the opening's wait come first
            SendStep();
        } catch (...) {
        }
    }
}

// ---------------------------------------------------------------------------
// Transfer object

TClientTransClass::TClientTransClass(std::unique_ptr<TClientLink> link, std::unique_ptr<TClientPolicy> policy,
                                     QObject* parent)
    : TBaseMasterTransClass(parent), link_(std::move(link)), policy_(std::move(policy)) {
    stn_ = std::make_unique<TClientSTN>(this, *link_, shared_);
    nts_ = std::make_unique<TClientNTS>(this, *link_, shared_);
    stn_->Nts = nts_.get();
    nts_->Stn = stn_.get();
    for (TClientWorker* t : {static_cast<TClientWorker*>(stn_.get()), static_cast<TClientWorker*>(nts_.get())}) {
        t->Port = Port();
        t->InitTrans();
    }
    OnSyn_RichPacket = [this](QObject* s, TVSPInfo i) { HandleRichPacket(s, i); };
}

TClientTransClass::~TClientTransClass() {
    stn_->EndThread();
    nts_->EndThread();
    link_->Close(false);
    DestroyBase();
}

QString TClientTransClass::ReadTCPIPName() { return QStringLiteral("%1:%2").arg(link_->Host()).arg(link_->Port()); }

void TClientTransClass::DeriveLiveInfo(TVSPInfo& live) {
    live.PeerIP = live.IPAddr;
    live.PeerPort = live.Port;
}

void TClientTransClass::ApplyVSPInfo(const TVSPInfo& info, bool reset) {
    // The NTS reads the end point when it connects: change it only while the workers rest.
    if (WorkersPaused()) link_->SetEndPoint(info.IPAddr, info.Port);
    TBaseMainTransClass::ApplyVSPInfo(info, reset);
}

void TClientTransClass::WakeSender() {
    stn_->Wake();
    // The STN may wait for the program's next write.
    Port()->Interrupt();
}

void TClientTransClass::HandleBaudRate(int baudrate) {
    TBaseMasterTransClass::HandleBaudRate(baudrate);
    if (shared_.framing && ActivePortMap()) {
        shared_.framing->SettingsChanged();
        WakeSender();
    }
}

void TClientTransClass::HandleLineControl(int stopBits, int parity, int wordLength) {
    TBaseMasterTransClass::HandleLineControl(stopBits, parity, wordLength);
    if (shared_.framing && ActivePortMap()) {
        shared_.framing->SettingsChanged();
        WakeSender();
    }
}

void TClientTransClass::QueueHeader(QByteArray pkt) {
    {
        std::lock_guard lock(shared_.headerMu);
        shared_.header = std::move(pkt);
    }
    stn_->Wake();
    // The STN may wait for the program's next write: the header is due now, not then.
    Port()->Interrupt();
}

void TClientTransClass::HandleRichPacket(QObject*, TVSPInfo info) {
    if (!shared_.netConnected) return;
    QByteArray pkt;
    GLineSync().MakeRichPacketFromInfo(info, pkt);
    if (pkt.isEmpty()) return;
    QueueHeader(std::move(pkt));
}

bool TClientTransClass::StartMapping(TVSPInfo& info, bool raiseOnError) {
    SetActivePortMap(false);
    bool created = false;
    try {
        created = TBaseMainTransClass::StartMapping(info, raiseOnError);
        if (!created) return false;
        info.Created = true;
        // The NTS makes the first connection (bounded by Networktimeout), so the main thread
        // never waits for the network; a failure is reported with its reason from there.
        info.NetActive = info.BootActive;
        shared_.cfg = policy_->Read(info);
        shared_.framing = GLineSync().MakeLinkFraming(info);
        shared_.answered = shared_.requested.load();
        ApplyVSPInfo(info, true);
        const ThreadPriority prio = tpPriority();
        for (TClientWorker* t : {static_cast<TClientWorker*>(stn_.get()), static_cast<TClientWorker*>(nts_.get())}) {
            AttachWorker(*t, info.SerialName, prio);
            t->Resume();
        }
        SetActivePortMap(true);
        return true;
    } catch (...) {
        return StartFailed(info, raiseOnError);
    }
}

bool TClientTransClass::StopMapping(bool terminate) {
    const bool wasRunning = ActivePortMap();
    const auto resume = [&] {
        if (!wasRunning) return;
        stn_->Resume();
        nts_->Resume();
    };
    if (!stn_->Suspend()) {
        ShowErrorMsg(QStringLiteral("停止STN线程失败"));
        resume();
        return false;
    }
    if (!nts_->Suspend()) {
        ShowErrorMsg(QStringLiteral("停止NTS线程失败"));
        resume();
        return false;
    }
    try {
        if (TBaseMainTransClass::StopMapping(terminate)) return true;
    } catch (...) {
        // Refused (a program opened the port meanwhile): the mapping goes on serving it.
        resume();
        throw;
    }
    resume();
    return false;
}

bool TClientTransClass::SetTrackHooks(TTrackDataEvent recv, TTrackDataEvent send) {
    return HookTracking({stn_.get(), nts_.get()}, std::move(recv), std::move(send));
}

bool TClientTransClass::ClearTrackHooks() { return HookTracking({stn_.get(), nts_.get()}, {}, {}); }

void TClientTransClass::WakeWorkers() {
    stn_->Wake();
    nts_->Wake();
}

}  // namespace zelk
