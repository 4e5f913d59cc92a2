#include "transport/trans_indy.h"

#include "core/error.h"
#include "core/globals.h"
#include "core/msgbox.h"
#include "core/msgtext.h"
#include "transport/clienttrans.h"
#include "transport/linesync.h"
#include "net/sockets.h"
#include "net/tcpclient.h"
#include "vsport/vsport.h"

#include <QPointer>
#include <vector>

namespace zelk {

// The client shared by the STN (sends; reconnects with keep-connection 1), the NTS (checks,
// reads, reconnects) and the main thread (header packets). Sends and reads run side by side,
// so a peer that echoes never waits on us; the client itself closes nothing behind the other
// side's back (a lost connection is only shut down), and whatever replaces or closes the
// socket holds both locks, send lock first. One reconnect runs at a time.
struct TGuardedTcpClient {
    TZELKTcpClient c;
    std::mutex sendMu, recvMu, reconnectMu;

    void Disconnect(bool notifyPeer) {
        std::scoped_lock lock(sendMu, recvMu);
        c.Disconnect(notifyPeer);
    }
    // Sends the whole packet; false (and the connection dropped, telling the peer) on error.
    bool Send(const QByteArray& pkt) {
        try {
            std::lock_guard lock(sendMu);
            c.Send(pkt);
            return true;
        } catch (const ZelkError&) {
        }
        Disconnect(true);
        return false;
    }
};

class TMasterTransClass_NTS_Indy : public TClientTransThread {
public:
    TMasterTransClass_NTS_Indy(TMasterTransClass_Indy* owner, TGuardedTcpClient* client)
        : TClientTransThread(owner), client_(client) {}

    bool HeaderSent = false;
    bool CheckConnection();
    // `via` is the worker that runs it and reports (the NTS, or the STN with keep-connection 1).
    bool Reconnect(TClientTransThread* via);
    void ReportInitialState();
    void SendSettingsHeader();

protected:
    void Execute() override;

private:
    TGuardedTcpClient* client_;
};

class TMasterTransClass_STN_Indy : public TClientTransThread {
public:
    TMasterTransClass_STN_Indy(TMasterTransClass_Indy* owner, TGuardedTcpClient* client)
        : TClientTransThread(owner), client_(client) {}
    std::atomic<TMasterTransClass_NTS_Indy*> Nts{nullptr};

protected:
    void Execute() override;

private:
    TGuardedTcpClient* client_;
};

// ---------------------------------------------------------------------------

bool TMasterTransClass_NTS_Indy::CheckConnection() {
    bool connected = false;
    {
        std::lock_guard lock(client_->recvMu);
        client_->c.CheckForGracefulDisconnect();
        connected = client_->c.Socket() >= 0 && client_->c.Connected();
    }
    NetConnected = connected ? 1 : 0;
    return connected;
}

bool TMasterTransClass_NTS_Indy::Reconnect(TClientTransThread* via) {
    std::lock_guard one(client_->reconnectMu);
    if (CheckConnection()) return true;
    via->Report(tet_TryReConnect, Msg("msg_reconnect"));
    try {
        {
            std::scoped_lock lock(client_->sendMu, client_->recvMu);
            client_->c.Disconnect(false);
            client_->c.Connect();
            client_->c.SetSendBufferSize(kTransBufSize);
            client_->c.SetRecvBufferSize(kTransBufSize);
            ApplyKeepAlive(client_->c.Socket());
        }
        NetConnected = 1;
        SendSettingsHeader();
        TVSPInfo copy = owner_->VSPInfo();
        GLineSync().SynLineParams(copy, syt_connected);
        if (copy.State != 0) {
            // The state change is shown by the main thread.
            QPointer<TBaseMasterTransClass> o(owner_);
            const int state = copy.State;
            QMetaObject::invokeMethod(owner_, [o, state] {
                if (!o) return;
                o->ShowState(state);
            }, Qt::QueuedConnection);
        }
        via->Report(tet_Connected, Msg("msg_connect"));
        return true;
    } catch (...) {
        NetConnected = 0;
        return false;
    }
}

void TMasterTransClass_NTS_Indy::SendSettingsHeader() {
    if (!NetConnected) return;
    QByteArray pkt;
    if (!GLineSync().MakeRichPacket(Port, nullptr, 0, pkt) || pkt.isEmpty()) return;
    client_->Send(pkt);
}

void TMasterTransClass_NTS_Indy::ReportInitialState() {
    if (CheckConnection()) {
        NotifyTCPIPEvent(tet_Connected, Msg("msg_connect"));
    } else {
        NotifyTCPIPEvent(tet_errorConnect, Msg("msg_TCPIPDisconnect"));
    }
}

void TMasterTransClass_NTS_Indy::Execute() {
    std::vector<char> buf(kTransBufSize);
    const int ntsWait = GlobalInt("NTSWait");
    GlobalBool("DiscntWhenClose");  // read for its write-back only
    // Keep-connection 1 and 3 as named; every other value acts as 0 (re-make the connection
    // while the port is open), which is what a user who typed an unknown value expects.
    const int mode = (GGlobalSet.enKeepConnect == 1 || GGlobalSet.enKeepConnect == 3) ? GGlobalSet.enKeepConnect : 0;
    const int retryMs = GGlobalSet.RetryCntinterval;
    HeaderSent = Port->PortOpened();
    ReportInitialState();

    while (CheckPoint()) {
        int waiting = 0;
        {
            std::lock_guard lock(client_->recvMu);
            waiting = client_->c.InputSize();
        }
        if (HasPending()) {
            if (FlushPending()) continue;
        } else if (waiting > 0 && Port->PortOpened()) {
            // Bytes from the last read are still to be delivered: no wait.
        } else if (extlib::Loaded()) {
            SleepFor(ntsWait);
        } else if (Port->PortOpened() && NetConnected && client_->c.Socket() >= 0) {
            WaitReadable(client_->c.Socket(), kIdleWaitMs);
        } else if (Port->PortOpened()) {
            SleepFor(ntsWait);
        } else {
            // Keep-connection 3 watches the connection while the port is closed; the others wait
            // for the port to open.
            if (mode == 3) SleepFor(ntsWait);
            else WaitReadable(-1, kIdleWaitMs);
        }
        if (!CheckPoint()) return;
        const bool lib = extlib::Loaded();
        try {
            if (mode == 3) {
                if (!CheckConnection() && !Reconnect(this) && !lib) {
                    SleepFor(retryMs);
                    continue;
                }
            }
            if (Port->PortOpened() || lib) {
                if (mode == 0) {
                    if (!CheckConnection() && !Reconnect(this) && !lib) {
                        SleepFor(retryMs);
                        continue;
                    }
                    if (!HeaderSent) {
                        SendSettingsHeader();
                        HeaderSent = true;
                    }
                } else if (mode == 1) {
                    CheckConnection();
                }
            } else {
                HeaderSent = false;
                if (!NetConnected) continue;
            }
        } catch (...) {
            SleepFor(ntsWait);
            continue;
        }

        // Data step.
        try {
            int n = 0;
            bool taken = false;
            if (NetConnected) {
                SendSettingsHeader();
                {
                    std::lock_guard lock(client_->recvMu);
                    // Whatever is beyond one block stays for the next cycle.
                    n = client_->c.TakeInput(buf.data(), std::min(client_->c.InputSize(), kTransBufSize));
                }
                taken = extlib::NetRecEvent(owner_, PortName, buf.data(), n);
                if (!taken && n <= 0) continue;
            } else {
                if (!extlib::VComQueryEvent(owner_, PortName, buf.data(), n)) continue;
            }
            if (n <= 0) continue;
            DeliverToPort(buf.data(), std::min(n, kTransBufSize));
        } catch (...) {
            NotifyTCPIPEvent(tet_errorRecv, Msg("error_tcpiprecverror"));
            NetConnected = 0;
            client_->Disconnect(true);
        }
    }
}

// ---------------------------------------------------------------------------

void TMasterTransClass_STN_Indy::Execute() {
    std::vector<char> block(kTransBufSize);
    const int frameGap = GlobalInt("WaiteReadTmo");
    const int stnWait = GlobalInt("STNWait");
    GlobalInt("RetryCntLev");  // read for its write-back; it holds nothing back here
    const bool frameMode = GGlobalSet.STNbufferMode == 1;
    const int mode = GGlobalSet.enKeepConnect;

    while (CheckPoint()) {
        try {
            const int total = NextSerialBlock(block.data(), frameMode, frameGap, stnWait);
            if (total <= 0) continue;
            TMasterTransClass_NTS_Indy* nts = Nts.load();
            if (!nts) continue;
            // The NTS's flag may lag behind a connection that is already there.
            if (!nts->NetConnected && client_->c.Socket() >= 0) nts->CheckConnection();
            if (!nts->NetConnected && mode == 1) nts->Reconnect(this);
            if (!nts->NetConnected) {
                NotifyTCPIPEvent(tet_errorSend, Msg("error_tcpipsenderror"));
                continue;
            }
            QByteArray pkt;
            if (!GLineSync().MakeRichPacket(Port, block.data(), total, pkt)) continue;
            if (!client_->Send(pkt)) {
                NotifyTCPIPEvent(tet_errorSend, Msg("error_tcpipsenderror"));
                continue;
            }
            int count = static_cast<int>(pkt.size());
            extlib::AfterVComRecEvent(owner_, PortName, pkt.data(), count);
            count = std::clamp(count, 0, static_cast<int>(pkt.size()));
            NetOutBytes += total;
            TrackSend(count, pkt.constData());
        } catch (...) {
        }
    }
}

// ---------------------------------------------------------------------------

TMasterTransClass_Indy::TMasterTransClass_Indy(QObject* parent)
    : TClientTransClass(parent), client_(std::make_unique<TGuardedTcpClient>()) {
    stn_ = std::make_unique<TMasterTransClass_STN_Indy>(this, client_.get());
    nts_ = std::make_unique<TMasterTransClass_NTS_Indy>(this, client_.get());
    SetWorkers(stn_.get(), nts_.get());
    stn_->Nts = nts_.get();
}

TMasterTransClass_Indy::~TMasterTransClass_Indy() {
    stn_->EndThread();
    stn_->Nts = nullptr;
    nts_->EndThread();
    client_->Disconnect(false);
    DestroyBase();
}

QString TMasterTransClass_Indy::ReadTCPIPName() {
    return QStringLiteral("%1:%2").arg(client_->c.Host()).arg(client_->c.Port());
}

void TMasterTransClass_Indy::SetEndPoint(const QString& host, int port) {
    std::scoped_lock lock(client_->sendMu, client_->recvMu);
    client_->c.SetHost(host);
    client_->c.SetPort(port);
}

void TMasterTransClass_Indy::ConnectOnStart(TVSPInfo& info) {
    std::scoped_lock lock(client_->sendMu, client_->recvMu);
    client_->c.Disconnect(false);
    client_->c.SetHost(info.IPAddr);
    client_->c.SetPort(info.Port);
    client_->c.SetConnectTimeout(TCPIPTimeout());
    info.NetActive = true;
    // Blocks the main thread up to Networktimeout.
    client_->c.Connect();
    ApplyKeepAlive(client_->c.Socket());
}

void TMasterTransClass_Indy::SendPacket(const QByteArray& pkt) { client_->Send(pkt); }

}  // namespace zelk
