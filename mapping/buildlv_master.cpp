/*
 * Turns a client-mode mapping into a running port: AddVSP frees the name, asking before it
 * replaces a row, then BuildVSP makes the transfer object and hands it to AttachAndStart.
 */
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
    // Still true after a replace in AddVSP when the old port refused to stop and kept its row.
    if (FindVSPItem(Info.SerialName)) return false;
    TBaseMasterTransClass* trans = nullptr;
    try {
        trans = factory_ ? factory_(GGlobalSet.TCPIPIntf, ListView()) : nullptr;
    } catch (const std::exception&) {
    }
    // A missing factory, a throw and a null result all end here.
    if (!trans) {
        NoteAddOutcome(TAddOutcome::Failed);
        return false;
    }
    WireEvents(trans);
    return AttachAndStart(trans, Info, item);
}

bool TMasterBuildIntf_LV::AddVSP(TVSPInfo& Info, bool) {
    if (TVSPListItem* row = FindVSPItem(Info.SerialName)) {
        if (!AskYesNo(MsgFmt("msg_replacevsp", {Info.SerialName}))) {
            NoteAddOutcome(TAddOutcome::Declined);
            return false;
        }
        // Read before DelVSP removes the row, so a replaced row 2 is inserted at 2 again.
        Info.ListIndex = ListView()->IndexOf(row);
        if (!DelVSP(Info)) return false;
    }
    TVSPListItem* row = nullptr;
    return BuildVSP(Info, row);
}

}  // namespace zelk
