#include "transport/trans_raw.h"

#include "core/error.h"
#include "core/globals.h"
#include "core/msgbox.h"
#include "core/msgtext.h"
#include "transport/clienttrans.h"
#include "transport/linesync.h"
#include "vsport/vsport.h"

#include <cerrno>
#include <vector>

namespace zelk {

// Network to serial.
class TMasterTransClass_NTS : public TClientTransThread {
public:
    TMasterTransClass_NTS(TMasterTransClass* owner, TZELKTCPIPClient* client)
        : TClientTransThread(owner), client_(client) {}

    bool HeaderSent = false;

    bool CheckConnection(bool reportLoss);
    bool Reconnect();
    void ReportInitialState();
    void SendSettingsHeader();

protected:
    void Execute() override;

private:
    void WaitConnectOutcome(int ms);
    bool IsMasterCom() const { return owner_->LiveInfo().IsMasterCom; }

    TZELKTCPIPClient* client_;
    int mode_ = 0;
};

// Serial to network.
class TMasterTransClass_STN : public TClientTransThread {
public:
    TMasterTransClass_STN(TMasterTransClass* owner, TZELKTCPIPClient* client)
        : TClientTransThread(owner), client_(client) {}
    TMasterTransClass_NTS* Nts = nullptr;

protected:
    void Execute() override;

private:
    bool SendPending();
    TZELKTCPIPClient* client_;
    QByteArray packet_;      // what is being sent
    qsizetype packetOff_ = 0;
    int blockLen_ = 0;       // the port bytes that packet carries
    QByteArray block_;
};

// ---------------------------------------------------------------------------

void TMasterTransClass_NTS::WaitConnectOutcome(int ms) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    while (!PauseOrEndRequested() && client_->Status() == TZELKTCPIPClient::st_connecting) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return;
        SockWaitWritable(client_->Socket(), static_cast<int>(std::min<int64_t>(left, 50)));
        client_->Poll();
    }
    if (client_->IsConnected()) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    SleepFor(static_cast<int>(std::max<int64_t>(left, 0)));
}

bool TMasterTransClass_NTS::CheckConnection(bool reportLoss) {
    if (IsMasterCom()) return true;
    // Mode 2 keeps watching a connection while the port is closed, so it is not torn down and
    // re-made every cycle.
    if (!reportLoss && mode_ != 2 && !Port->PortOpened() && !extlib::Loaded()) return false;
    client_->Poll();
    const uint8_t now = client_->IsConnected() ? 1 : 0;
    if (now == NetConnected) return now != 0;
    NetConnected = now;
    if (now) {
        TVSPInfo copy = owner_->VSPInfo();
        copy.SynOnConnect = true;
        GLineSync().SynLineParams(copy, syt_connected);
        ApplyKeepAlive(client_->Socket());
        NotifyTCPIPEvent(tet_Connected, Msg("msg_connect"));
        SendSettingsHeader();
    } else if (reportLoss) {
        NotifyTCPIPEvent(tet_errorConnect, Msg("msg_TCPIPDisconnect"));
    } else {
        NotifyTCPIPEvent(tet_TryReConnect, Msg("msg_reconnect"));
    }
    return now != 0;
}

bool TMasterTransClass_NTS::Reconnect() {
    try {
        if (CheckConnection(false)) return true;
        // A connect still under way gets its time instead of being restarted every cycle.
        if (client_->Status() == TZELKTCPIPClient::st_connecting &&
            client_->ConnectAgeMs() < std::max(client_->Timeout, GGlobalSet.RetryCntinterval))
            return true;
        client_->Close();
        client_->Connect();
        NotifyTCPIPEvent(tet_TryReConnect, Msg("msg_reconnect"));
        return true;
    } catch (...) {
        NetConnected = 0;
        return false;
    }
}

void TMasterTransClass_NTS::SendSettingsHeader() {
    if (!NetConnected) return;
    QByteArray pkt;
    if (!GLineSync().MakeRichPacket(Port, nullptr, 0, pkt) || pkt.isEmpty()) return;
    int err = 0;
    client_->Send(pkt.constData(), static_cast<int>(pkt.size()), err);
}

void TMasterTransClass_NTS::ReportInitialState() {
    client_->Poll();
    if (client_->IsConnected()) {
        NotifyTCPIPEvent(tet_Connected, Msg("msg_connect"));
        NetConnected = 1;
    } else {
        NotifyTCPIPEvent(tet_errorConnect, Msg("msg_TCPIPDisconnect"));
        NetConnected = 0;
    }
}

void TMasterTransClass_NTS::Execute() {
    std::vector<char> buf(kTransBufSize);
    const int ntsWait = GlobalInt("NTSWait");
    GlobalBool("DiscntWhenClose");  // read for its write-back only
    // Keep-connection: 2 re-makes the connection whenever it is gone; every other value acts
    // as 0 (re-make it while the port is open).
    mode_ = GGlobalSet.enKeepConnect == 2 ? 2 : 0;
    const int bufMode = GGlobalSet.WhenVSPCloseBufMode;
    const int retryMs = GGlobalSet.RetryCntinterval;
    HeaderSent = Port->PortOpened();

    WaitConnectOutcome(client_->Timeout);
    if (!CheckPoint()) return;
    ReportInitialState();

    while (CheckPoint()) {
        // Wait at most NTSWait where something must be polled; otherwise until the network
        // has data, the port opens or closes, or we are told to pause.
        if (HasPending()) {
            if (FlushPending()) continue;
        } else if (extlib::Loaded()) {
            SleepFor(ntsWait);
        } else if (Port->PortOpened()) {
            const int s = client_->Socket();
            if (NetConnected && client_->IsConnected() && !IsMasterCom() && s >= 0) WaitReadable(s, kIdleWaitMs);
            else SleepFor(ntsWait);
        } else if (mode_ == 2) {
            SleepFor(ntsWait);  // keeps the connection up while the port is closed
        } else {
            const int s = client_->Socket();
            const bool drain = bufMode == 0 && client_->IsConnected() && !IsMasterCom() && s >= 0;
            WaitReadable(drain ? s : -1, kIdleWaitMs);
        }
        if (!CheckPoint()) return;
        const bool lib = extlib::Loaded();
        try {
            if (mode_ == 2) {
                if (!CheckConnection(false) && !Reconnect() && !lib) {
                    SleepFor(retryMs);
                    continue;
                }
            }
            if (Port->PortOpened() || lib) {
                if (mode_ == 0) {
                    if (!CheckConnection(false)) {
                        const bool ok = Reconnect();
                        WaitConnectOutcome(retryMs);
                        if (!ok && !lib) continue;
                    }
                    if (!HeaderSent) {
                        SendSettingsHeader();
                        HeaderSent = true;
                    }
                }
            } else if (Port->PortOpened() || bufMode != 0) {
                HeaderSent = false;
                // Buffer mode: network data stays in the socket until the port opens again.
                if (!client_->IsConnected() || !Port->PortOpened()) continue;
            } else {
                HeaderSent = false;
                CheckConnection(true);
                if (NetConnected && !IsMasterCom()) {
                    int n = 0;
                    client_->Receive(buf.data(), kTransBufSize, n);  // dropped: nobody listens
                    NetInBytes += n;
                }
                continue;
            }
        } catch (...) {
            SleepFor(ntsWait);
            continue;
        }

        // Data step.
        try {
            int n = 0;
            bool taken = false;
            if (NetConnected && !IsMasterCom()) {
                if (!client_->Receive(buf.data(), kTransBufSize, n)) {
                    NotifyTCPIPEvent(tet_errorRecv, Msg("error_tcpiprecverror"));
                    NetConnected = 0;
                    continue;
                }
                taken = extlib::NetRecEvent(owner_, PortName, buf.data(), n);
                if (!taken && n <= 0) continue;
            } else {
                if (!extlib::VComQueryEvent(owner_, PortName, buf.data(), n)) continue;
            }
            if (n <= 0) continue;
            DeliverToPort(buf.data(), std::min(n, kTransBufSize));
        } catch (...) {
        }
    }
}

// ---------------------------------------------------------------------------

bool TMasterTransClass_STN::SendPending() {
    const int left = static_cast<int>(packet_.size() - packetOff_);
    int err = 0;
    const int sent = client_->Send(packet_.constData() + packetOff_, left, err);
    if (sent > 0) packetOff_ += sent;
    if (err == ETIMEDOUT) return false;  // the peer takes nothing now: keep the rest, hold the port back
    if (err != 0) {
        NotifyTCPIPEvent(tet_errorSend, Msg("error_tcpipsenderror"));
        client_->Close();
        packet_.clear();
        packetOff_ = 0;
        return true;
    }
    int count = blockLen_;
    extlib::AfterVComRecEvent(owner_, PortName, block_.data(), count);
    count = std::clamp(count, 0, static_cast<int>(block_.size()));
    NetOutBytes += count;
    TrackSend(count, block_.constData());
    packet_.clear();
    packetOff_ = 0;
    return true;
}

void TMasterTransClass_STN::Execute() {
    std::vector<char> block(kTransBufSize);
    const int frameGap = GlobalInt("WaiteReadTmo");
    const int stnWait = GlobalInt("STNWait");
    const int retryLev = GlobalInt("RetryCntLev");
    const bool frameMode = GGlobalSet.STNbufferMode == 1;

    while (CheckPoint()) {
        try {
            if (!packet_.isEmpty()) {
                if (!SendPending()) SockWaitWritable(client_->Socket(), stnWait);
                continue;
            }
            // The bytes wait in the port until the network side counts as connected (the
            // NTS's view, which decides below whether a block may go out at all).
            if (retryLev == 1 && Port->PortOpened() && !(client_->IsConnected() && Nts && Nts->NetConnected)) {
                SleepFor(stnWait);
                continue;
            }
            const int total = NextSerialBlock(block.data(), frameMode, frameGap, stnWait);
            if (total <= 0 || !Nts) continue;
            // A connect under way gets its outcome first, so a block written right after the
            // port opened is not dropped while the connection is being made.
            if (client_->Status() == TZELKTCPIPClient::st_connecting) {
                SockWaitWritable(client_->Socket(), client_->Timeout);
                client_->Poll();
            }
            // The socket's own state is current; the NTS's flag may lag behind by a cycle.
            if (!client_->IsConnected() || (!Nts->NetConnected && client_->Status() != TZELKTCPIPClient::st_connected)) {
                NotifyTCPIPEvent(tet_errorSend, Msg("error_tcpipsenderror"));
                continue;
            }
            block_ = QByteArray(block.data(), total);
            blockLen_ = total;
            if (!GLineSync().MakeRichPacket(Port, block.data(), total, packet_)) continue;
            packetOff_ = 0;
            if (!SendPending()) SockWaitWritable(client_->Socket(), stnWait);
        } catch (...) {
        }
    }
}

// ---------------------------------------------------------------------------

TMasterTransClass::TMasterTransClass(QObject* parent)
    : TClientTransClass(parent), client_(std::make_unique<TZELKTCPIPClient>()) {
    stn_ = std::make_unique<TMasterTransClass_STN>(this, client_.get());
    nts_ = std::make_unique<TMasterTransClass_NTS>(this, client_.get());
    SetWorkers(stn_.get(), nts_.get());
    stn_->Nts = nts_.get();
}

TMasterTransClass::~TMasterTransClass() {
    stn_->EndThread();
    stn_->Nts = nullptr;
    nts_->EndThread();
    client_->Close();
    DestroyBase();
}

QString TMasterTransClass::ReadTCPIPName() { return QStringLiteral("%1:%2").arg(client_->Host).arg(client_->Port); }

void TMasterTransClass::SetEndPoint(const QString& host, int port) {
    // The workers read these unguarded: change them only while the workers are paused.
    if (!WorkersPaused()) return;
    client_->Host = host;
    client_->Port = port;
}

void TMasterTransClass::ConnectOnStart(TVSPInfo& info) {
    client_->Close();
    client_->Host = info.IPAddr;
    client_->Port = info.Port;
    client_->Timeout = TCPIPTimeout();
    if (GlobalBool("tryCntWhenCreate")) {
        client_->Connect();
        // Refused at once, or an address or port that cannot be used: say why now.
        if (client_->Status() == TZELKTCPIPClient::st_closed && !client_->LastErrorText().isEmpty())
            throw ZelkError(client_->LastErrorText());
    }
    ApplyKeepAlive(client_->Socket());
    info.NetActive = true;
    nts_->NetConnected = 1;
}

void TMasterTransClass::SendPacket(const QByteArray& pkt) {
    int err = 0;
    client_->Send(pkt.constData(), static_cast<int>(pkt.size()), err);
}

}  // namespace zelk
