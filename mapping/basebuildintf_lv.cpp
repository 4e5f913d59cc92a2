#include "mapping/basebuildintf_lv.h"

#include "core/error.h"
#include "core/globals.h"
#include "core/msgbox.h"
#include "core/msgtext.h"
#include "core/settings.h"
#include "transport/basetrans.h"
#include "net/sockets.h"

#include <QSet>

namespace zelk {

namespace {
const QString kSource = QStringLiteral("TBaseBuildIntf_LV");
}

QString MsgFmt(const char* key, const QVariantList& args) {
    const QString templ = GetMsgText(QString::fromLatin1(key));
    if (!templ.isEmpty()) return FormatMsg(templ, args);
    QStringList parts{QString::fromLatin1(key)};
    for (const QVariant& a : args) parts << a.toString();
    return parts.join(QLatin1Char(' '));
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

bool TBaseBuildIntf_LV::SaveAllVSP() {
    IniStore* store = GConfig_ini();
    if (!store) return false;
    // Before the list was read (no build at start) the stored lines are not rows: keep them,
    // except those a row now stands for.
    std::vector<std::pair<QString, QString>> keep;
    if (!ListLoaded()) {
        QSet<QString> seen;
        for (int i = 0; i < listView_->Count(); ++i) seen.insert(listView_->Item(i)->Caption().toLower());
        for (const QString& line : store->SectionLines(VSPSec)) {
            const qsizetype eq = line.indexOf(QLatin1Char('='));
            const QString key = line.left(eq);
            if (seen.contains(key.toLower())) continue;
            seen.insert(key.toLower());
            keep.emplace_back(key, line.mid(eq + 1));
        }
    }
    // Emptied key by key rather than erased, so the section keeps its place and its comments.
    for (const QString& key : store->SectionKeys(VSPSec))
        while (store->DeleteKey(VSPSec, key)) {
        }
    for (const auto& [key, value] : keep) store->WriteString(VSPSec, key, value);
    for (int i = 0; i < listView_->Count(); ++i)
        if (TBaseMainTransClass* trans = listView_->Item(i)->Data()) PutVSP(trans->VSPInfo());
    return store->Flush();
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
    for (TVSPListItem* item : rows) {
        if (!item->Data()) continue;
        try {
            DelVSPItem(item, false);
        } catch (const std::exception&) {
            // This port stays; the others are still released.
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
    item->Data()->SetTrackHooks(std::move(recvHook), std::move(sendHook));
    return true;
}

bool TBaseBuildIntf_LV::StopTrackVSP(const QString& name) {
    TVSPListItem* item = FindVSPItem(name);
    if (!item || !item->Data()) return false;
    item->Data()->ClearTrackHooks();
    return true;
}

void TBaseBuildIntf_LV::SuspendAllSTN() {}

TVSPListItem* TBaseBuildIntf_LV::AttachRow(TVSPInfo& Info, TBaseMainTransClass* trans) {
    TVSPListItem* item = listView_->Insert(Info.ListIndex >= 0 ? Info.ListIndex : -1, Info.SerialName);
    trans->IntfItem = item;
    listView_->SetData(item, trans);  // may move the row when the model sorts
    Info.ListIndex = listView_->IndexOf(item);
    rowsChanged_ = true;
    return item;
}

}  // namespace zelk
