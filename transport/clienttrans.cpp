#include "transport/clienttrans.h"

#include "core/error.h"
#include "core/msgbox.h"
#include "core/msgtext.h"
#include "transport/linesync.h"
#include "vsport/vsport.h"

namespace zelk {

namespace {
// How long one WriteData may wait for the application before the worker checks for a pause.
constexpr int kPortWriteSliceMs = 200;
}  // namespace

int TClientTransThread::ReadPortBlock(char* block, bool frameMode, int frameGapMs) {
    int total = 0;
    for (;;) {
        int n = Port->RxCount();
        if (n <= 0) break;
        n = std::min(n, kTransBufSize - total);
        n = Port->ReadData(block + total, n);
        if (n <= 0) break;
        total += n;
        if (!frameMode || total >= kTransBufSize) break;
        if (!SleepFor(frameGapMs)) break;
    }
    return total;
}

void TClientTransThread::WaitPort(int ms) {
    if (PauseOrEndRequested()) return;
    if (Port->RxCount() > 0) return;
    WaitPortActivity(ms);
}

QString TClientTransThread::Msg(const char* key) { return GetMsgText(QLatin1String(key)); }

int TClientTransThread::NextSerialBlock(char* block, bool frameMode, int frameGapMs, int stnWaitMs) {
    const bool open = Port->PortOpened();
    const bool lib = extlib::Loaded();
    int total = 0;
    if (open) {
        WaitPort(lib ? stnWaitMs : kIdleWaitMs);
        total = ReadPortBlock(block, frameMode, frameGapMs);
        const bool taken = extlib::VComRecEvent(owner_, PortName, block, total);
        if (!taken && total <= 0) return 0;
    } else if (lib) {
        if (!extlib::NetQueryEvent(owner_, PortName, block, total)) {
            SleepFor(stnWaitMs);
            return 0;
        }
    } else {
        WaitPortActivity(kIdleWaitMs);
        return 0;
    }
    total = std::clamp(total, 0, kTransBufSize);
    SerialInBytes += total;
    return total;
}

void TClientTransThread::Delivered(const char* data, int n) {
    int count = n;
    QByteArray copy(data, n);  // the library may change the bytes in place
    extlib::AfterNetRecEvent(owner_, PortName, copy.data(), count);
    count = std::clamp(count, 0, static_cast<int>(copy.size()));
    SerialOutBytes += count;
    TrackRecv(count, copy.constData());
}

bool TClientTransThread::FlushPending() {
    while (HasPending()) {
        if (!Port->PortOpened()) {
            NotifySerialEvent(tset_serialnotopen, FormatMsg(GetMsgText(QStringLiteral("fmt_comnotopen")), {PortName}));
            pending_.clear();
            pendingOff_ = 0;
            return false;
        }
        const int left = static_cast<int>(pending_.size() - pendingOff_);
        const int w = Port->WriteData(pending_.constData() + pendingOff_, left, kPortWriteSliceMs);
        if (w > 0) pendingOff_ += w;
        if (HasPending() && (w <= 0 || PauseOrEndRequested())) return true;  // try again next cycle
    }
    if (!pending_.isEmpty()) {
        Delivered(pending_.constData(), static_cast<int>(pending_.size()));
        pending_.clear();
        pendingOff_ = 0;
    }
    return false;
}

void TClientTransThread::DeliverToPort(const char* data, int n) {
    if (n <= 0) return;
    NetInBytes += n;
    if (!Port->PortOpened()) {
        NotifySerialEvent(tset_serialnotopen, FormatMsg(GetMsgText(QStringLiteral("fmt_comnotopen")), {PortName}));
        return;
    }
    const int w = Port->WriteData(data, n, kPortWriteSliceMs);
    if (w >= n) {
        Delivered(data, n);
        return;
    }
    pending_ = QByteArray(data, n);
    pendingOff_ = std::max(w, 0);
    FlushPending();
}

// ---------------------------------------------------------------------------

void TClientTransClass::SetWorkers(TClientTransThread* stn, TClientTransThread* nts) {
    stn_ = stn;
    nts_ = nts;
    for (TClientTransThread* t : {stn_, nts_}) {
        t->Port = Port();
        t->InitTrans();
    }
    OnSyn_RichPacket = [this](QObject* s, TVSPInfo i) { HandleRichPacket(s, i); };
}

void TClientTransClass::ApplyVSPInfo(const TVSPInfo& info, bool reset) {
    UpdateLiveInfo([&](TVSPInfo& live) {
        live = info;
        if (reset) ResetVSPLiveInfo(live);
        live.PeerIP = info.IPAddr;
        live.PeerPort = info.Port;
    });
    SetEndPoint(info.IPAddr, info.Port);
    TBaseMainTransClass::ApplyVSPInfo(info, reset);
}

void TClientTransClass::HandleRichPacket(QObject*, TVSPInfo info) {
    if (!nts_->NetConnected) return;
    QByteArray pkt;
    if (!GLineSync().MakeRichPacketFromInfo(info, pkt) || pkt.isEmpty()) return;
    SendPacket(pkt);
}

bool TClientTransClass::StartMapping(TVSPInfo& info, bool raiseOnError) {
    SetActivePortMap(false);
    bool created = false;
    try {
        created = TBaseMainTransClass::StartMapping(info, raiseOnError);
        if (!created) return false;
        info.Created = true;
        if (info.BootActive) {
            try {
                ConnectOnStart(info);
            } catch (const ZelkError& e) {
                SetLiveInfo(info);
                bool terminate = false;
                if (OnTCPIPEvent) OnTCPIPEvent(this, tet_errorConnect, MakeEventData(e.message()), terminate);
                if (terminate) {
                    StopMapping(false);
                    return created;
                }
            }
        } else {
            info.NetActive = false;
        }
        // The workers read the live record and the client's end point from their first cycle.
        ApplyVSPInfo(info, true);
        const ThreadPriority prio = tpPriority();
        for (TClientTransThread* t : {stn_, nts_}) {
            t->TCPIPEventHook = [this](TBaseTransClass* s, TTCPIPEventType ty, const TEventData& d, bool& term) {
                DispatchTCPIPEvent(s, ty, d, term);
            };
            t->SerialEventHook = [this](TBaseTransClass* s, TSerialEventType ty, const TEventData& d, bool& term) {
                DispatchSerialEvent(s, ty, d, term);
            };
            t->PortName = info.SerialName;
            t->Priority = prio;
            t->Resume();
        }
        SetActivePortMap(true);
        return true;
    } catch (...) {
        try {
            StopMapping(false);
        } catch (...) {
        }
        info.Created = false;
        info.NetActive = false;
        SetLiveInfo(info);
        if (raiseOnError) throw;
        return false;
    }
}

bool TClientTransClass::StopMapping(bool terminate) {
    if (!stn_->Suspend()) {
        ShowErrorMsg(QStringLiteral("停止STN线程失败"));
        return false;
    }
    if (!nts_->Suspend()) {
        ShowErrorMsg(QStringLiteral("停止NTS线程失败"));
        return false;
    }
    return TBaseMainTransClass::StopMapping(terminate);
}

bool TClientTransClass::SetTrackHooks(TTrackDataEvent recv, TTrackDataEvent send) {
    for (TClientTransThread* t : {stn_, nts_}) {
        t->SetRecvTrackHook(recv);
        t->SetSendTrackHook(send);
    }
    activeTrack_ = true;
    return true;
}

bool TClientTransClass::ClearTrackHooks() {
    for (TClientTransThread* t : {stn_, nts_}) {
        t->SetRecvTrackHook({});
        t->SetSendTrackHook({});
    }
    activeTrack_ = false;
    return true;
}

void TClientTransClass::WakeWorkers() {
    stn_->Wake();
    nts_->Wake();
}

}  // namespace zelk
