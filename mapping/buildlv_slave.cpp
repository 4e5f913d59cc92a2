#include "mapping/buildlv_slave.h"

#include "core/msgbox.h"
#include "core/msgtext.h"
#include "transport/slavetrans.h"

namespace zelk {

namespace {
const QString kSource = QStringLiteral("TSlaveBuildIntf_LV_Seps");
}  // namespace

bool TBaseSlaveBuildIntf_LV_Seps::ListenEndpointTaken(const QString&, int) const { return false; }

TSlaveBuildIntf_LV_Seps::TSlaveBuildIntf_LV_Seps(QObject* parent) : TBaseSlaveBuildIntf_LV_Seps(parent) {
    Runmode = rm_slave;
}

bool TSlaveBuildIntf_LV_Seps::BuildVSP(TVSPInfo& Info, TVSPListItem*& item) {
    listenError_.clear();
    TSlaveTransClass_Seps* trans = nullptr;
    try {
        trans = new TSlaveTransClass_Seps(ListView());
    } catch (const std::exception&) {
        NoteAddOutcome(TAddOutcome::Failed);
        return false;
    }
    WireEvents(trans);
    QString why;
    if (!trans->Listen(Info, &why)) {
        // No row: the line stays as it is, and says why.
        listenError_ = MsgFmt("fmt_listenfalse", {QStringLiteral("%1:%2").arg(Info.IPAddr).arg(Info.Port), why});
        delete trans;
        NoteAddOutcome(TAddOutcome::Failed, 0, listenError_);
        return false;
    }
    return AttachAndStart(trans, Info, item);
}

bool TSlaveBuildIntf_LV_Seps::AddVSP(TVSPInfo& Info, bool) {
    // A later line of the list with a name built already is not a replacement: the working
    // port stays and the line is kept as a duplicate (replacing it would also drop the first
    // line from the file).
    if (Building() && FindVSPItem(Info.SerialName)) {
        NoteAddOutcome(TAddOutcome::Declined);
        return false;
    }
    // A port of the same name goes first; one held open ends the add with the refusal.
    DelVSP(Info);
    TVSPListItem* row = nullptr;
    if (BuildVSP(Info, row)) return true;
    if (Building()) {
        // The start's question; its line stays whatever the answer.
        return AskYesNo(MsgFmt("msg_replacevsp", {Info.SerialName}));
    }
    // A user's add or change: the port was not made, whatever a question would answer. Saying
    // why, and failing, lets a change put the old mapping back.
    ShowErrorMsg(listenError_.isEmpty() ? MsgFmt("fmt_serialcantopen", {Info.SerialName}) : listenError_, kSource);
    return false;
}

void TSlaveBuildIntf_LV_Seps::SuspendAllSTN() {
    for (int i = 0; i < ListView()->Count(); ++i)
        if (auto* trans = qobject_cast<TSlaveTransClass_Seps*>(ListView()->Item(i)->Data())) trans->Server().Suspend();
}

}  // namespace zelk
