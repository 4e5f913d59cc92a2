#include "mapping/buildlv_master.h"

#include "core/error.h"
#include "core/globals.h"
#include "core/msgbox.h"
#include "transport/mastertrans.h"
#include "vsport/vsport.h"

namespace zelk {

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

    return StartRowPort(trans, Info, row);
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
