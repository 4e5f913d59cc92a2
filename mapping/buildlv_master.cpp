#include "mapping/buildlv_master.h"

#include "core/error.h"
#include "core/globals.h"
#include "core/msgbox.h"
#include "transport/mastertrans.h"
#include "vsport/vsport.h"

namespace zelk {

namespace {

// errno of the port's failed creation; 0 when it did not fail or the port does not say.
int PortCreateError(TBaseMainTransClass* trans) { return trans->Port() ? trans->Port()->LastCreateError() : 0; }

}  // namespace

TMasterBuildIntf_LV::TMasterBuildIntf_LV(QObject* parent) : TBaseBuildIntf_LV(parent) {
    Runmode = rm_master;
    factory_ = [](int tcpipIntf, QObject* owner) { return CreateClientTrans(tcpipIntf, owner); };
}

bool TMasterBuildIntf_LV::BuildVSP(TVSPInfo& Info, TVSPListItem*& item) {
    if (FindVSPItem(Info.SerialName)) return false;
    TBaseMasterTransClass* trans = nullptr;
    TVSPListItem* row = nullptr;
    try {
        trans = factory_ ? factory_(GGlobalSet.TCPIPIntf, ListView()) : nullptr;
        if (!trans) return false;
        trans->OnTCPIPEvent = [this, trans](void*, TTCPIPEventType type, const TEventData& data, bool& terminate) {
            DoIntfTCPIPEvent(trans, type, data, terminate);
        };
        trans->OnSerialEvent = [this, trans](void*, TSerialEventType type, const TEventData& data, bool& terminate) {
            DoIntfSerialEvent(trans, type, data, terminate);
        };
        trans->OnVSPStateUpdate = [this, trans](QObject*, TVSPInfo info) { DoIntfVSPStateUpdate(trans, info); };
        row = AttachRow(Info, trans);
        trans->ApplyVSPInfo(Info, true);
        if (OnAfterAddVSP) OnAfterAddVSP(ListView(), row);
        item = row;
    } catch (const std::exception&) {
        // Leave no row behind that points at the object freed here.
        if (row) ListView()->Remove(row);
        delete trans;
        NoteAddOutcome(TAddOutcome::Failed);
        return false;
    }

    try {
        const bool started = trans->StartMapping(Info, true);
        NoteAddOutcome(started ? TAddOutcome::Built : TAddOutcome::Failed, PortCreateError(trans));
        return started;
    } catch (const std::exception& e) {
        NoteAddOutcome(TAddOutcome::Failed, PortCreateError(trans));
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

bool TMasterBuildIntf_LV::AddVSP(TVSPInfo& Info, bool) {
    if (TVSPListItem* row = FindVSPItem(Info.SerialName)) {
        if (!AskYesNo(MsgFmt("msg_replacevsp", {Info.SerialName}))) {
            NoteAddOutcome(TAddOutcome::Declined);
            return false;
        }
        Info.ListIndex = ListView()->IndexOf(row);
        if (!DelVSP(Info)) return false;
    }
    TVSPListItem* row = nullptr;
    return BuildVSP(Info, row);
}

}  // namespace zelk
