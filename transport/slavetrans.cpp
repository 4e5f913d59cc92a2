#include "transport/slavetrans.h"

#include "core/error.h"
#include "core/msgbox.h"
#include "core/settings.h"
#include "net/sockets.h"
#include "transport/accepthub.h"
#include "transport/extlib.h"
#include "vsport/vsport.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace zelk {

// ---------------------------------------------------------------------------
// Network to port

TSlaveNetSide::TSlaveNetSide(TSlaveTransClass_Seps* owner, TSlavePeers& peers)
    : owner_(owner), peers_(peers), port_(*this, owner) {}

bool TSlaveNetSide::ReadPeer(const TSlavePeerPtr& peer) {
    // Taken before the bytes are read: what came while the port was closed is nobody's.
    const uint64_t session = Port->Session();
    const bool openAtReceive = Port->PortOpened();
    int n = 0, err = 0;
    if (SockReceive(peer->Socket(), buf_.data(), kTransBufSize, n, err) == 0) return false;
    if (n <= 0) return err == EAGAIN;
    try {
        extlib::NetRecEvent(owner_, PortName, buf_.data(), n);
    } catch (...) {
        return false;   // the library failed on this client's bytes: it is disconnected
    }
    if (n <= 0) return true;
    n = std::min(n, kTransBufSize);
    if (!openAtReceive) {
        NetInBytes += n;   // no program has the port open: dropped
        return true;
    }
    port_.Deliver(buf_.data(), n, TPortSide::kWriteSliceMs, session);
    return true;
}

void TSlaveNetSide::Execute() {
    if (buf_.empty()) buf_.resize(kTransBufSize);
    std::vector<TSlavePeerPtr> peers;
    std::vector<pollfd> fds;
    uint64_t generation = ~uint64_t{0};
    size_t first = 0;   // where the next round starts, so that no client is always served last
    while (CheckPoint()) {
        try {
            // What the program has not taken yet goes first; no client is read meanwhile, so a
            // slow program holds every client of its port back.
            if (port_.HasPending() && port_.Flush()) continue;
            if (peers_.Generation() != generation) {
                peers = peers_.Snapshot(generation);
                if (peers.empty()) {
                    if (peers_.ServedOut()) return;   // the next client starts a new worker
                    continue;
                }
            }
            fds.clear();
            for (const TSlavePeerPtr& p : peers) fds.push_back({p->Socket(), POLLIN, 0});
            fds.push_back({WakeFd(), POLLIN, 0});
            if (PauseOrEndRequested()) continue;
            if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
            if (fds.back().revents & POLLIN) {
                uint64_t v;
                [[maybe_unused]] ssize_t r = ::read(WakeFd(), &v, sizeof v);
            }
            const size_t count = peers.size();
            first = first < count ? first : 0;
            for (size_t k = 0; k < count; ++k) {
                const size_t i = (first + k) % count;
                if (!fds[i].revents) continue;
                if (!ReadPeer(peers[i])) peers_.Drop(peers[i]);
                if (port_.HasPending() || PauseOrEndRequested()) break;
            }
            ++first;
        } catch (...) {
            // The next round goes on; a client that failed was dropped above.
        }
    }
}

// ---------------------------------------------------------------------------
// Port to network, and the listener

TSlaveTransClass_SepsServer::TSlaveTransClass_SepsServer(TSlaveTransClass_Seps* owner)
    : owner_(owner), port_(*this, owner), net_(std::make_unique<TSlaveNetSide>(owner, peers_)) {}

TSlaveTransClass_SepsServer::~TSlaveTransClass_SepsServer() {
    CloseListener();
    DisconnectAll();
    EndNetSide();
    EndThread();
}

void TSlaveTransClass_SepsServer::InitTrans() {
    TBaseTransClass::InitTrans();
    net_->InitTrans();
    NTSWait = GlobalInt("NTSWait");
}

bool TSlaveTransClass_SepsServer::Listen(const QString& address, int port, QString* why) {
    if (Listening()) {
        DisconnectAll();
        CloseListener();
    }
    keepAlive_ = GlobalBool("enablekeepalive");
    keepAliveTime_ = GlobalInt("keepalivetime");
    keepAliveInterval_ = GlobalInt("keepaliveinterval");
    int sock = kInvalidSocket;
    const TSockResult r = SockListen(sock, address, port);
    if (!r.ok) {
        if (why) *why = SockSystemMessage(r.error);
        return false;
    }
    hubId_ = TAcceptHub::Instance().Add(sock, [this](int s) { PeerArrived(s); });
    if (hubId_ == 0) {
        if (why) *why = SockSystemMessage(errno);
        ::close(sock);
        return false;
    }
    listenSock_ = sock;
    return true;
}

void TSlaveTransClass_SepsServer::CloseListener() {
    if (hubId_) TAcceptHub::Instance().Remove(hubId_);
    hubId_ = 0;
    const int sock = listenSock_.exchange(-1);
    if (sock >= 0) ::close(sock);
}

void TSlaveTransClass_SepsServer::PeerArrived(int sock) {
    ApplyKeepAlive(sock, keepAlive_, keepAliveTime_, keepAliveInterval_);
    if (!peers_.Add(sock)) {
        net_->Wake();
        return;
    }
    std::lock_guard lock(netMu_);
    if (netPaused_) netStartDue_ = true;
    else net_->Relaunch();
}

bool TSlaveTransClass_SepsServer::PauseNetSide() {
    std::lock_guard lock(netMu_);
    netPaused_ = true;
    return net_->Suspend();
}

void TSlaveTransClass_SepsServer::ResumeNetSide() {
    std::lock_guard lock(netMu_);
    netPaused_ = false;
    if (netStartDue_) {
        netStartDue_ = false;
        net_->Relaunch();
    } else if (net_->Started()) {
        net_->Resume();
    }
}

void TSlaveTransClass_SepsServer::EndNetSide() {
    std::lock_guard lock(netMu_);
    net_->EndThread();
}

void TSlaveTransClass_SepsServer::SendToAll(const char* data, int n) {
    bool reached = false;
    if (Listening()) {
        uint64_t generation = 0;
        for (const TSlavePeerPtr& p : peers_.Snapshot(generation)) {
            // The whole block, or the client goes: one that takes nothing for the time-out (or
            // whose connection broke) is disconnected, and the others still get every byte.
            int err = 0;
            if (SockSendAll(p->Socket(), data, n, Cfg.timeout, err) >= n) reached = true;
            else peers_.Drop(p);
        }
    }
    int count = n;
    extlib::AfterVComRecEvent(owner_, PortName, const_cast<char*>(data), count);
    count = std::clamp(count, 0, n);
    // Bytes that reached no client were only taken from the port (SerialInBytes).
    if (reached) NetOutBytes += count;
    TrackSend(count, data);
}

void TSlaveTransClass_SepsServer::Execute() {
    if (buf_.empty()) buf_.resize(kTransBufSize);
    while (CheckPoint()) {
        try {
            // Cfg is read after each safe point: a restart may have changed it meanwhile.
            if (!Port->PortOpened() && Port->RxCount() <= 0 && !extlib::Loaded()) {
                WaitPortActivity(-1);   // idle: no wake-ups
                continue;
            }
            const int total = port_.NextSerialBlock(buf_.data(), Cfg.frameMode, Cfg.frameGap, Cfg.stnWait);
            if (total > 0) SendToAll(buf_.data(), total);
        } catch (...) {
        }
    }
}

// ---------------------------------------------------------------------------
// Transfer object

TSlaveTransClass_Seps::TSlaveTransClass_Seps(QObject* parent)
    : TBaseSlaveTransClass(parent), server_(std::make_unique<TSlaveTransClass_SepsServer>(this)) {
    server_->Port = Port();
    server_->NetSide().Port = Port();
    server_->InitTrans();
    SetActivePortMap(false);
}

TSlaveTransClass_Seps::~TSlaveTransClass_Seps() {
    server_.reset();   // closes the listener, disconnects the clients, ends both threads
    DestroyBase();
}

bool TSlaveTransClass_Seps::Listen(const TVSPInfo& info, QString* why) {
    // The name and priority of the network worker are set here, before it can ever run.
    server_->NetSide().PortName = info.SerialName;
    server_->NetSide().Priority = tpPriority();
    return server_->Listen(info.IPAddr, info.Port, why);
}

QString TSlaveTransClass_Seps::ReadTCPIPName() {
    const TVSPInfo info = LiveInfo();
    return QStringLiteral("%1:%2").arg(info.IPAddr).arg(info.Port);
}

bool TSlaveTransClass_Seps::StartMapping(TVSPInfo& info, bool raiseOnError) {
    SetActivePortMap(false);
    try {
        if (!TBaseMainTransClass::StartMapping(info, raiseOnError)) return false;
        // The listener runs from the build on, whatever the line's state says.
        MarkPortCreated(info);
        TSlaveSettings cfg;
        cfg.stnWait = GlobalInt("STNWait");
        cfg.frameGap = GlobalInt("WaiteReadTmo");
        cfg.frameMode = GlobalInt("STNbufferMode") == 1;
        cfg.timeout = TCPIPTimeout();
        cfg.ntsWait = server_->NTSWait;
        server_->Cfg = cfg;   // the thread rests: it was never started, or is suspended
        server_->PortName = info.SerialName;
        server_->Priority = tpPriority();
        server_->Resume();
        ListIP = info.IPAddr;
        SetActivePortMap(true);
        return true;
    } catch (...) {
        return StartFailed(info, raiseOnError);
    }
}

bool TSlaveTransClass_Seps::StopMapping(bool terminate) {
    const bool wasRunning = ActivePortMap();
    const auto resume = [&] {
        server_->ResumeNetSide();
        if (wasRunning) server_->Resume();
    };
    // Both threads rest outside any port call before the port goes; the clients stay.
    if (!server_->Suspend()) {
        if (wasRunning) server_->Resume();
        return false;
    }
    if (!server_->PauseNetSide()) {
        resume();
        return false;
    }
    bool ok = false;
    try {
        ok = TBaseMainTransClass::StopMapping(terminate);
    } catch (...) {
        resume();   // refused: a program holds the port open, and is still served
        throw;
    }
    server_->ResumeNetSide();
    if (!ok && wasRunning) server_->Resume();
    return ok;
}

bool TSlaveTransClass_Seps::SetTrackHooks(TTrackDataEvent recv, TTrackDataEvent send) {
    return HookTracking({server_.get(), &server_->NetSide()}, std::move(recv), std::move(send));
}

bool TSlaveTransClass_Seps::ClearTrackHooks() { return HookTracking({server_.get(), &server_->NetSide()}, {}, {}); }

void TSlaveTransClass_Seps::WakeWorkers() {
    server_->Wake();
    server_->NetSide().Wake();
}

}  // namespace zelk
