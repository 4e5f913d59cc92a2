/*
 * Runs the mapping manager chosen by GRunMode from start-up to close and keeps the text of its
 * list rows current. The constructor creates the manager and hooks its callbacks; InitIntf then
 * sets up the list, builds the mappings and starts the timer behind UpdateVSPCounters. Events of
 * the manager end in handlers that write row sub-items, whose numbering depends on simpIntf_.
 * CloseQuery or ReleaseForExit releases the mappings, with released_ keeping that to one time, and
 * the destructor deletes the manager.
 */
#include "mapping/maincore.h"

#include "core/error.h"
#include "core/globals.h"
#include "core/msgtext.h"
#include "core/portname.h"
#include "core/runprogram.h"
#include "core/settings.h"
#include "mapping/buildlv_master.h"
#include "mapping/buildlv_slave.h"
#include "mapping/buildlv_udp.h"
#include "transport/basetrans.h"
#include "vsport/vsport.h"

#include <QDir>
#include <cstdio>

namespace zelk {

namespace {

bool IsDecimal(const QString& s) {
    if (s.isEmpty()) return false;
    for (QChar c : s)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    return true;
}

// Two digit strings by value, however long.
int CompareDecimal(const QString& a, const QString& b) {
    // Drops leading zeros but keeps the last digit, so "007" becomes "7" and "000" becomes "0",
    // not an empty string.
    auto strip = [](const QString& s) {
        qsizetype i = 0;
        while (i + 1 < s.size() && s.at(i) == QLatin1Char('0')) ++i;
        return s.mid(i);
    };
    const QString x = strip(a), y = strip(b);
    // Without leading zeros the longer string is the larger number ("10" against "9"), and at
    // equal length text order is number order. Nothing is converted to an integer, so long
    // captions cannot overflow.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    return x.compare(y);
}

}  // namespace

// "COM10" and "COM9" are compared as 10 and 9, so COM9 comes first, where plain text order would
// put COM10 first. A caption such as "ttyDEV" is not decimal, which makes the whole comparison a
// text one.
int ListView1Compare(const QString& caption1, const QString& caption2) {
    QString a = caption1, b = caption2;
    a.remove(QStringLiteral("COM"), Qt::CaseSensitive);
    b.remove(QStringLiteral("COM"), Qt::CaseSensitive);
    if (IsDecimal(a) && IsDecimal(b)) return CompareDecimal(a, b);
    return a.compare(b, Qt::CaseInsensitive);
}

TBaseBuildIntf_LV* CreateBuildIntf(TRunMode mode, QObject* parent) {
    switch (mode) {
    case rm_master: return new TMasterBuildIntf_LV(parent);
    case rm_slave: return new TSlaveBuildIntf_LV_Seps(parent);
    case rm_udpb: return new TUDPBuildIntf_LV(parent);
    default: return nullptr;
    }
}

TMainCore::TMainCore(QObject* parent) : QObject(parent), buildIntf_(CreateBuildIntf(GRunMode, this)) {
    connect(&timer_, &QTimer::timeout, this, &TMainCore::UpdateVSPCounters);
    // Without a manager the object stays idle: InitIntf returns false and CloseQuery returns true
    // at once.
    if (!buildIntf_) return;
    buildIntf_->OnAfterAddVSP = [this](QObject* s, TVSPListItem* i) { AfterAddVSP(s, i); };
    buildIntf_->OnIntfVSPStateUpdate = [this](QObject* s, TVSPListItem* i, const TVSPInfo& v) {
        IntfVSPStateUpdate(s, i, v);
    };
    buildIntf_->OnIntfSerialEvent = [this](QObject* s, TVSPListItem* i, TSerialEventType t, const TEventData& d,
                                           bool& term) { IntfSerialEvent(s, i, t, d, term); };
    buildIntf_->OnIntfTCPIPEvent = [this](QObject* s, TVSPListItem* i, TTCPIPEventType t, const TEventData& d,
                                          bool& term) { IntfTCPIPEvent(s, i, t, d, term); };
}

TMainCore::~TMainCore() {
    timer_.stop();
    // The manager, its rows and the ports still running go now, while the settings exist,
    // leaving the link registry in one write.
    VSPortBatch batch;
    // Deleted here and not left to the QObject parent, which would delete it only after the
    // members of this class are gone, while its callbacks still capture this object.
    delete buildIntf_;
    buildIntf_ = nullptr;
}

bool TMainCore::InitIntf(const std::function<void()>& afterBuild) {
    if (!buildIntf_) return false;
    simpIntf_ = GGlobalSet.SimpIntf;
    buildIntf_->SetGConfig_ini(GConfig);
    buildIntf_->Runmode = GRunMode;
    buildIntf_->VSPSec = QStringLiteral("VSP");

    TVSPListModel* list = buildIntf_->ListView();
    // Indexed by the numeric run mode, so the entries must keep the order of the TRunMode values.
    // The null entry leaves the caption as it is.
    static const char* const kEndpointCaption[] = {nullptr, "msg_rmserverip", "msg_localhostlistsock",
                                                   "msg_udpnetworkinfo"};
    if (const char* key = kEndpointCaption[GRunMode]) {
        const QString caption = GetMsgText(QString::fromLatin1(key));
        if (!caption.isEmpty()) list->SetColumnCaption(1, caption);
    }
    if (simpIntf_) {
        // Removed from the highest index down, so that a removal does not shift the columns still
        // to be removed.
        for (int column : {5, 4, 3}) list->RemoveColumn(column);
    }
    list->SetSortCompare(ListView1Compare);

    // A port folder inside the home (VSPDir=ports) is made on first use; a folder that cannot
    // be made shows as the error of every port.
    QDir().mkpath(VSPDirPath());
    // Leftovers are cleared before the build, so that the ports made next are not among them.
    if (GGlobalSet.Start_restvsp) ClearSystemVirtualPorts();
    if (GGlobalSet.boot_initvsp) {
        try {
            buildIntf_->BuildAllVSP();
        } catch (const std::exception&) {
            // The window starts with whatever rows were built.
        }
    }
    if (afterBuild) afterBuild();
    RunBoundApps();
    SetRefreshTimerEnabled(true);
    NoteKeyword.clear();
    IniReadString(GConfig, kSecGlobalSet, QStringLiteral("notekeyword"), false, QString(), NoteKeyword);
    return true;
}

// An interval of zero or less keeps the refresh off even when it is asked for. Calling this again
// with true restarts the timer with the current setting.
void TMainCore::SetRefreshTimerEnabled(bool on) {
    if (on && GGlobalSet.GUIUpdateInterval > 0) {
        timer_.start(GGlobalSet.GUIUpdateInterval);
    } else {
        timer_.stop();
    }
}

bool TMainCore::CloseQuery() {
    if (!buildIntf_ || released_) return true;
    try {
        buildIntf_->ReleaseAllVSP();
    } catch (const ZelkError&) {
        return false;  // a port is held open; it was reported
    }
    // Released once: a second release would save a list whose ports are gone, an empty one.
    released_ = true;
    return true;
}

void TMainCore::ReleaseForExit() {
    timer_.stop();
    // The orderly release is tried first. It also returns true when there is no manager, so
    // buildIntf_ is not null below this line.
    if (CloseQuery()) return;
    buildIntf_->ReleaseAllVSPAnyway();
    released_ = true;
}

void TMainCore::CloseCleanup() {
    if (GGlobalSet.Start_restvsp) ClearSystemVirtualPorts();
}

void TMainCore::UpdateVSPCounters() {
    if (!buildIntf_ || simpIntf_ || !listEnabled_ || GRunMode == rm_none) return;
    TVSPListModel* list = buildIntf_->ListView();
    for (int i = 0; i < list->Count(); ++i) {
        TVSPListItem* item = list->Item(i);
        TBaseMainTransClass* trans = item->Data();
        // A row can be without its transfer object; it keeps the counters it last showed.
        if (!trans) continue;
        list->SetSubItem(item, 2, QString::number(trans->NetOutBytes()));
        list->SetSubItem(item, 3, QString::number(trans->SerialOutBytes()));
    }
    emit countersUpdated();
}

bool TMainCore::RowHighlighted(const TVSPListItem* item) const {
    // The empty keyword has to be ruled out here: contains() finds an empty string in every note
    // and would highlight all rows that have a port.
    if (!listEnabled_ || NoteKeyword.isEmpty() || !item || !item->Data()) return false;
    return item->Data()->LiveInfo().Note.contains(NoteKeyword, Qt::CaseSensitive);
}

void TMainCore::SetLastOperation(TVSPListItem* item, int subItem, const QString& text) {
    // Text the cell holds already is neither written nor echoed again.
    if (item->SubItem(subItem) == text) return;
    buildIntf_->ListView()->SetSubItem(item, subItem, text);
    if (echo_) {
        std::fprintf(stderr, "dorvek: %s: %s\n", qPrintable(item->Caption()), qPrintable(text));
        std::fflush(stderr);
    }
}

// The append order fixes the sub-item numbers used by the other handlers: 0 end point, 1 port
// configuration, 2 and 3 byte counters, 4 last operation, 5 note. The simplified list has only 0
// for the end point and 1 for the last operation. A change of order here must be made in those
// handlers too.
void TMainCore::AfterAddVSP(QObject*, TVSPListItem* IntfItem) {
    TBaseMainTransClass* trans = IntfItem ? IntfItem->Data() : nullptr;
    if (!trans) return;
    TVSPListModel* list = buildIntf_->ListView();
    QString endpoint = trans->TCPIPName();
    if (GRunMode == rm_udpb) {
        const TVSPInfo info = trans->LiveInfo();
        endpoint = FormatMsg(GetMsgText(QStringLiteral("fmt_udpnetworkinfo")),
                             {endpoint, QStringLiteral("%1:%2").arg(info.SendAddr).arg(info.SendPort)});
    }
    list->AppendSubItem(IntfItem, endpoint);
    if (simpIntf_) {
        list->AppendSubItem(IntfItem, QString());
        return;
    }
    list->AppendSubItem(IntfItem, trans->VSPConfigStr());
    list->AppendSubItem(IntfItem, QStringLiteral("0"));
    list->AppendSubItem(IntfItem, QStringLiteral("0"));
    list->AppendSubItem(IntfItem, QString());
    list->AppendSubItem(IntfItem, trans->LiveInfo().Note);
}

void TMainCore::IntfVSPStateUpdate(QObject*, TVSPListItem* IntfItem, const TVSPInfo& VSPInfo) {
    TBaseMainTransClass* trans = IntfItem ? IntfItem->Data() : nullptr;
    if (!trans) return;
    // In the simplified list this cell is also the last-operation cell, so the state text must be
    // written after the configuration.
    buildIntf_->ListView()->SetSubItem(IntfItem, 1, trans->VSPConfigStr());
    TVSPInfo copy = VSPInfo;
    QString text;
    VSPStateText(copy, false, text);
    SetLastOperation(IntfItem, simpIntf_ ? 1 : 4, text);
}

void TMainCore::IntfSerialEvent(QObject*, TVSPListItem* IntfItem, TSerialEventType type, const TEventData& Data,
                                bool&) {
    if (!IntfItem || simpIntf_) return;
    // A failed creation shows in two cells, the last operation and the configuration; the latter
    // keeps the error until IntfVSPStateUpdate writes the configuration again.
    if (type == tst_createvspfalse) {
        if (IntfItem->SubItem(4) == Data.Msg) return;
        SetLastOperation(IntfItem, 4, Data.Msg);
        buildIntf_->ListView()->SetSubItem(IntfItem, 1, Data.Msg);
    } else if (type == tset_serialnotopen) {
        SetLastOperation(IntfItem, 4, Data.Msg);
    }
}

void TMainCore::IntfTCPIPEvent(QObject*, TVSPListItem* IntfItem, TTCPIPEventType type, const TEventData& Data,
                               bool&) {
    if (!IntfItem) return;
    const int target = simpIntf_ ? 1 : 4;
    switch (type) {
    case tet_errorConnect:
    case tet_TryReConnect:
    case tet_Connected:
    case tet_errorSend:
    case tet_errorRecv: SetLastOperation(IntfItem, target, Data.Msg); break;
    // Clients coming and going show a fixed text; the message carried by the event is not used.
    case tet_clientcnt: SetLastOperation(IntfItem, target, MsgFmt("msg_clientcnt")); break;
    case tet_clientdiscnt: SetLastOperation(IntfItem, target, MsgFmt("msg_clientdiscnt")); break;
    default: break;
    }
}

}  // namespace zelk
