#include "mapping/buildlv_udp.h"

#include "core/msgbox.h"
#include "core/msgtext.h"
#include "net/sockets.h"
#include "transport/udpserver.h"
#include "transport/udptrans.h"

#include <cerrno>

namespace zelk {

namespace {
const QString kSource = QStringLiteral("TUDPBuildIntf_LV");

QString Endpoint(const QString& address, int port) { return QStringLiteral("%1:%2").arg(address).arg(port); }
}  // namespace

TBaseUDPBuildIntf_LV::TBaseUDPBuildIntf_LV(QObject* parent)
    : TBaseBuildIntf_LV(parent), server_(std::make_unique<TUDPServer>()) {}

TBaseUDPBuildIntf_LV::~TBaseUDPBuildIntf_LV() {
    // The ports go before the server they receive from.
    for (int i = 0; i < ListView()->Count(); ++i) {
        TVSPListItem* item = ListView()->Item(i);
        TBaseMainTransClass* trans = item->Data();
        ListView()->SetData(item, nullptr);
        delete trans;
    }
}

bool TBaseUDPBuildIntf_LV::ActiveServer() const { return server_->Active(); }

void TBaseUDPBuildIntf_LV::SetActiveServer(bool on) {
    std::vector<std::pair<QString, int>> failed;
    if (server_->SetActive(on, &failed)) return;
    for (const auto& [endpoint, err] : failed) ShowErrorMsg(MsgFmt("fmt_listenfalse", {endpoint, SockSystemMessage(err)}), kSource);
}

bool TBaseUDPBuildIntf_LV::UDPBindingExists(const QString& address, int port) const {
    return server_->BindingExists(address, port);
}

bool TBaseUDPBuildIntf_LV::AddUDPBinding(const QStringList& endpoints, bool clear) {
    struct Entry {
        QString address;
        int port = 0;
    };
    std::vector<Entry> entries;
    for (const QString& e : endpoints) {
        const qsizetype colon = e.indexOf(QLatin1Char(':'));
        bool ok = false;
        Entry x{e.left(colon), colon > 0 ? e.mid(colon + 1).toInt(&ok) : 0};
        if (colon <= 0 || !ok) return false;
        entries.push_back(x);
    }
    // Each binding is its own socket: the others go on receiving while one is added.
    if (clear) server_->ClearBindings();
    bool added = false;
    for (const Entry& e : entries) {
        const bool ours = server_->BindingExists(e.address, e.port);
        const int err = server_->AddBinding(e.address, e.port);
        if (err == 0) added = true;
        // Held by another port of ours, or refused by the system (another program holds it,
        // an address this machine does not have): the reason differs.
        else if (ours) ShowInfoMsg(MsgFmt("msg_sockusederror", {Endpoint(e.address, e.port)}), kSource);
        else ShowInfoMsg(MsgFmt("fmt_listenfalse", {Endpoint(e.address, e.port), SockSystemMessage(err)}), kSource);
    }
    return added;
}

bool TBaseUDPBuildIntf_LV::AddUDPBinding(const TUDPNetworkinfo& info) {
    return AddUDPBinding(QStringList{Endpoint(info.RecAddr, info.RecPort)}, false);
}

bool TBaseUDPBuildIntf_LV::RemoveUDPBinding(const QString& address, int port) {
    return server_->RemoveBinding(address, port);
}

void TBaseUDPBuildIntf_LV::BuildAllVSP() {
    TBaseBuildIntf_LV::BuildAllVSP();
    SetActiveServer(true);
}

// ---------------------------------------------------------------------------

TUDPBuildIntf_LV::TUDPBuildIntf_LV(QObject* parent) : TBaseUDPBuildIntf_LV(parent) { Runmode = rm_udpb; }

bool TUDPBuildIntf_LV::BuildVSP(TVSPInfo& Info, TVSPListItem*& item) {
    if (FindVSPItem(Info.SerialName)) return false;
    TUDPTransClass* trans = nullptr;
    try {
        trans = new TUDPTransClass(ListView());
    } catch (const std::exception&) {
        NoteAddOutcome(TAddOutcome::Failed);
        return false;
    }
    TUDPNetworkinfo net;
    net.UDPServer = IdUDPServer();
    net.SendAddr = Info.SendAddr;
    net.SendPort = Info.SendPort;
    net.RecAddr = Info.IPAddr;
    net.RecPort = Info.Port;
    trans->SetUDPNetworkInfo(net);
    WireEvents(trans);
    return AttachAndStart(trans, Info, item);
}

bool TUDPBuildIntf_LV::AddVSP(TVSPInfo& Info, bool RestartServer) {
    if (TVSPListItem* row = FindVSPItem(Info.SerialName)) {
        // A later line of the list with a name built already is kept as a duplicate: the
        // working port stays, and so does the first line in the file.
        if (Building()) {
            NoteAddOutcome(TAddOutcome::Declined);
            return false;
        }
        Info.ListIndex = ListView()->IndexOf(row);
        if (!DelVSP(Info)) return false;
    }
    try {
        TUDPNetworkinfo net;
        net.RecAddr = Info.IPAddr;
        net.RecPort = Info.Port;
        if (!AddUDPBinding(net)) {
            NoteAddOutcome(TAddOutcome::Failed);   // said by the binding; the line stays
            return false;
        }
        TVSPListItem* row = nullptr;
        if (!BuildVSP(Info, row)) RemoveUDPBinding(Info.IPAddr, Info.Port);
        if (RestartServer) {
            SetActiveServer(false);
            SetActiveServer(true);
        }
        return true;
    } catch (const std::exception&) {
        DelVSP(Info);
        return true;
    }
}

bool TUDPBuildIntf_LV::DelVSP(const TVSPInfo& Info) {
    TVSPListItem* item = FindVSPItem(Info.SerialName);
    // The binding of the listed port (Info may carry another endpoint when it replaces it).
    const TVSPInfo live = item && item->Data() ? item->Data()->LiveInfo() : Info;
    RemoveUDPBinding(live.IPAddr, live.Port);
    TBaseBuildIntf_LV::DelVSP(Info);
    return true;
}

void TUDPBuildIntf_LV::ReleaseAllVSP() {
    QString name;
    if (GetOpenVSPName(name)) AbortWithError(MsgFmt("vspisusedcantdel_error", {name}), kSource);
    SetActiveServer(false);
    TBaseBuildIntf_LV::ReleaseAllVSP();
}

void TUDPBuildIntf_LV::SuspendAllSTN() {
    for (int i = 0; i < ListView()->Count(); ++i)
        if (auto* trans = qobject_cast<TUDPTransClass*>(ListView()->Item(i)->Data())) trans->Stn().Suspend();
}

}  // namespace zelk
