#include "mapping/basebuildintf_lv.h"

#include "core/error.h"
#include "core/globals.h"
#include "core/msgbox.h"
#include "core/msgtext.h"
#include "core/settings.h"
#include "transport/basetrans.h"
#include "core/strutils.h"
#include "net/sockets.h"
#include "vsport/vsport.h"

#include <QSet>
#include <algorithm>

namespace zelk {

namespace {
const QString kSource = QStringLiteral("TBaseBuildIntf_LV");
}

void AbortWithError(const QString& text, const QString& source) {
    ShowErrorMsg(text, source, true);
    throw ZelkError(text);  // the message box raises already; this only guards the contract
}

TBaseBuildIntf_LV::TBaseBuildIntf_LV(QObject* parent)
    : TBaseBuildIntfClass(parent), listView_(new TVSPListModel(this)) {}

TBaseBuildIntf_LV::~TBaseBuildIntf_LV() = default;

void TBaseBuildIntf_LV::DoIntfTCPIPEvent(TBaseMainTransClass* Sender, TTCPIPEventType type, const TEventData& Data,
                                         bool& Terminate) {
    TVSPListItem* item = listView_->FindData(Sender);
    if (item && OnIntfTCPIPEvent) OnIntfTCPIPEvent(this, item, type, Data, Terminate);
}

void TBaseBuildIntf_LV::DoIntfSerialEvent(TBaseMainTransClass* Sender, TSerialEventType type, const TEventData& Data,
                                          bool& Terminate) {
    TVSPListItem* item = listView_->FindData(Sender);
    if (item && OnIntfSerialEvent) OnIntfSerialEvent(this, item, type, Data, Terminate);
}

void TBaseBuildIntf_LV::DoIntfVSPStateUpdate(TBaseMainTransClass* Sender, const TVSPInfo&) {
    TVSPListItem* item = listView_->FindData(Sender);
    if (item && OnIntfVSPStateUpdate) OnIntfVSPStateUpdate(this, item, Sender->VSPInfo());
}

QString TBaseBuildIntf_LV::CurrVSPStateStr() {
    QString text;
    for (int i = 0; i < listView_->Count(); ++i) {
        const TVSPListItem* item = listView_->Item(i);
        TBaseMainTransClass* trans = item->Data();
        if (!trans) continue;
        if (item->SubItemCount() < 5) break;
        text += QStringLiteral("%1-%2 %3\r").arg(trans->LiveInfo().SerialName, trans->VSPConfigStr(), item->SubItem(4));
    }
    return text;
}

namespace {

// The lines of the mapping section: each kept line at its old place among them (or at the end
// when fewer lines come before it now), the rows' lines in row order around them.
QStringList MergeKept(std::vector<std::pair<int, QString>> kept, const QStringList& rowLines) {
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QStringList out;
    qsizetype next = 0;
    for (const auto& [index, raw] : kept) {
        while (out.size() < index && next < rowLines.size()) out << rowLines[next++];
        out << raw;
    }
    while (next < rowLines.size()) out << rowLines[next++];
    return out;
}

}  // namespace

bool TBaseBuildIntf_LV::SaveAllVSP() {
    IniStore* store = GConfig_ini();
    if (!store) return false;
    std::vector<std::pair<int, QString>> kept;
    if (ListLoaded()) {
        for (const TKeptLine& k : KeptLines()) kept.emplace_back(k.Index, k.Raw);
    } else {
        // Before the list was read (no build at start) the stored lines are not rows: they
        // stay first, as they are, except those a row now stands for.
        QSet<QString> rows;
        for (int i = 0; i < listView_->Count(); ++i) rows.insert(listView_->Item(i)->Caption().toCaseFolded());
        for (const IniStore::ContentLine& line : store->SectionContent(VSPSec)) {
            QString name, value;
            SplitNameValue(line.text, name, value, QLatin1Char('='));
            if (!name.isEmpty() && rows.contains(name.toCaseFolded())) continue;
            kept.emplace_back(static_cast<int>(kept.size()), line.raw);
        }
    }
    QStringList rowLines;
    for (int i = 0; i < listView_->Count(); ++i) {
        TBaseMainTransClass* trans = listView_->Item(i)->Data();
        if (!trans) continue;
        const TVSPInfo info = trans->VSPInfo();
        QString line;
        if (!FormatVSPLine(info, line, true)) continue;
        rowLines << line;
        PutNote(info);
    }
    // Line by line in the places of the old ones, so the section keeps its comments.
    store->ReplaceSectionContent(VSPSec, MergeKept(std::move(kept), rowLines));
    return FlushMappings();
}

TVSPListItem* TBaseBuildIntf_LV::FindVSPItem(const QString& name) { return listView_->FindCaption(name); }

bool TBaseBuildIntf_LV::FindVSPByTCPIPName(TBaseMainTransClass*& Trans, const QString& text) {
    for (int i = 0; i < listView_->Count(); ++i) {
        TBaseMainTransClass* trans = listView_->Item(i)->Data();
        if (!trans) continue;
        const TVSPInfo info = trans->LiveInfo();
        bool match = false;
        if (info.IPAddr == QLatin1String("0.0.0.0")) {
            // A port on every address matches any address with its port number.
            const qsizetype colon = text.indexOf(QLatin1Char(':'));
            int port = 0;
            if (colon < 0 || !IsValidPort(text.mid(colon + 1), port)) return false;
            match = info.Port == port;
        } else {
            match = trans->TCPIPName() == text;
        }
        if (match) {
            Trans = trans;
            return true;
        }
    }
    return false;
}

bool TBaseBuildIntf_LV::DelVSPItem(TVSPListItem* item, bool RemoveRow) {
    if (!listView_->Contains(item)) return false;
    if (TBaseMainTransClass* trans = item->Data()) {
        if (trans->VSPisOpen())
            AbortWithError(MsgFmt("vspisusedcantdel_error", {trans->LiveInfo().SerialName}), kSource);
        if (!trans->StopMapping(false)) return false;
        // Unlink first, so nothing reaches the row through an object being freed.
        listView_->SetData(item, nullptr);
        trans->IntfItem = nullptr;
        delete trans;
    }
    if (RemoveRow) {
        listView_->Remove(item);
        rowsChanged_ = true;
    }
    return true;
}

bool TBaseBuildIntf_LV::GetOpenVSPName(QString& name) {
    bool ignoreOpen = false;
    try {
        IniReadBool(GConfig_ini(), kSecGlobalSet, QStringLiteral("Exit_IgnoreOpenVSP"), true, false, ignoreOpen);
    } catch (const ZelkError&) {
    }
    if (ignoreOpen || IsServiceMode()) return false;
    for (int i = 0; i < listView_->Count(); ++i) {
        TBaseMainTransClass* trans = listView_->Item(i)->Data();
        if (trans && trans->VSPisOpen()) {
            name = trans->LiveInfo().SerialName;
            return true;
        }
    }
    return false;
}

void TBaseBuildIntf_LV::ReleaseAllVSP() {
    QString name;
    if (GetOpenVSPName(name)) AbortWithError(MsgFmt("vspisusedcantdel_error", {name}), kSource);
    ReleaseAllVSPAnyway();
}

void TBaseBuildIntf_LV::ReleaseAllVSPAnyway() {
    // With no build at start and no change since, the stored lines stand as they are.
    if (ListLoaded() || rowsChanged_) SaveAllVSP();
    std::vector<TVSPListItem*> rows;
    for (int i = 0; i < listView_->Count(); ++i) rows.push_back(listView_->Item(i));
    {
        // Every port of the release leaves the link registry in one write.
        VSPortBatch batch;
        for (TVSPListItem* item : rows) {
            if (!item->Data()) continue;
            try {
                DelVSPItem(item, false);
            } catch (const std::exception&) {
                // This port stays; the others are still released.
            }
        }
    }
    SuspendAllSTN();
    SetActiveIntf(false);
}

bool TBaseBuildIntf_LV::GetSelectedVSP(TBaseMainTransClass*& Trans) {
    TVSPListItem* item = listView_->Selected();
    if (!item || !item->Data()) return false;
    Trans = item->Data();
    return true;
}

bool TBaseBuildIntf_LV::DelVSP(const TVSPInfo& Info) {
    TVSPListItem* item = FindVSPItem(Info.SerialName);
    if (!item || !item->Data()) return false;
    DelVSPItem(item, true);
    return true;
}

bool TBaseBuildIntf_LV::UpdateVSP(const TVSPInfo& OldInfo, TVSPInfo& NewInfo, bool Confirm) {
    TVSPListItem* oldItem = FindVSPItem(OldInfo.SerialName);
    if (!oldItem) return false;
    if (Confirm && !AskYesNo(MsgFmt("msg_updatevsp", {OldInfo.SerialName}))) return false;
    const int oldIndex = listView_->IndexOf(oldItem);
    TVSPInfo restore = oldItem->Data() ? oldItem->Data()->VSPInfo() : OldInfo;
    NewInfo.ListIndex = oldIndex;
    if (!DelVSP(OldInfo)) return false;

    // The row that may carry the new name already (a replace then asks first).
    TVSPListItem* other = FindVSPItem(NewInfo.SerialName);
    auto putBack = [&] {
        TVSPListItem* failed = FindVSPItem(NewInfo.SerialName);
        if (failed && failed != other) {
            try {
                DelVSPItem(failed, true);
            } catch (const std::exception&) {
            }
        }
        ResetVSPLiveInfo(restore);
        restore.ListIndex = oldIndex;
        try {
            AddVSP(restore, true);
        } catch (const std::exception&) {
        }
    };
    bool ok = false;
    try {
        ok = AddVSP(NewInfo, true);
    } catch (const std::exception&) {
        putBack();
        throw;
    }
    if (!ok) putBack();
    return ok;
}

bool TBaseBuildIntf_LV::StartTrackVSP(const QString& name, TTrackDataEvent recvHook, TTrackDataEvent sendHook) {
    TVSPListItem* item = FindVSPItem(name);
    if (!item || !item->Data()) return false;
    tracked_.insert(name.toCaseFolded(), TrackHooks{recvHook, sendHook});
    item->Data()->SetTrackHooks(std::move(recvHook), std::move(sendHook));
    return true;
}

bool TBaseBuildIntf_LV::StopTrackVSP(const QString& name) {
    // Also for a port that is gone: it is not watched when made again.
    tracked_.remove(name.toCaseFolded());
    TVSPListItem* item = FindVSPItem(name);
    if (!item || !item->Data()) return false;
    item->Data()->ClearTrackHooks();
    return true;
}

void TBaseBuildIntf_LV::SuspendAllSTN() {}

bool TBaseBuildIntf_LV::AttachAndStart(TBaseMainTransClass* trans, TVSPInfo& Info, TVSPListItem*& item) {
    TVSPListItem* row = nullptr;
    try {
        row = AttachRow(Info, trans);
        trans->ApplyVSPInfo(Info, true);
        if (OnAfterAddVSP) OnAfterAddVSP(ListView(), row);
        item = row;
    } catch (const std::exception&) {
        // Leave no row behind that points at the object freed here.
        if (row) listView_->Remove(row);
        delete trans;
        NoteAddOutcome(TAddOutcome::Failed);
        return false;
    }
    return StartRowPort(trans, Info, row);
}

bool TBaseBuildIntf_LV::StartRowPort(TBaseMainTransClass* trans, TVSPInfo& Info, TVSPListItem* row) {
    // errno of the port's failed creation; 0 when it did not fail or the port does not say.
    const auto createError = [trans] { return trans->Port() ? trans->Port()->LastCreateError() : 0; };
    try {
        const bool started = trans->StartMapping(Info, true);
        NoteAddOutcome(started ? TAddOutcome::Built : TAddOutcome::Failed, createError());
        if (started) {
            const auto watched = tracked_.constFind(Info.SerialName.toCaseFolded());
            if (watched != tracked_.constEnd()) trans->SetTrackHooks(watched->recv, watched->send);
        }
        return started;
    } catch (const std::exception& e) {
        NoteAddOutcome(TAddOutcome::Failed, createError());
        TEventData data;
        const auto* ze = dynamic_cast<const ZelkError*>(&e);
        data.Msg = ze ? ze->message() : QString::fromLocal8Bit(e.what());
        bool terminate = false;
        if (OnIntfSerialEvent) OnIntfSerialEvent(this, row, tst_createvspfalse, data, terminate);
        if (terminate) {
            try {
                DelVSPItem(row, false);
            } catch (const std::exception&) {
            }
        }
        return false;
    }
}

TVSPListItem* TBaseBuildIntf_LV::AttachRow(TVSPInfo& Info, TBaseMainTransClass* trans) {
    // A sorted list puts the row at its place by name.
    TVSPListItem* item = listView_->Insert(Info.ListIndex >= 0 ? Info.ListIndex : -1, Info.SerialName);
    trans->IntfItem = item;
    listView_->SetData(item, trans);
    Info.ListIndex = listView_->IndexOf(item);
    rowsChanged_ = true;
    return item;
}

}  // namespace zelk
