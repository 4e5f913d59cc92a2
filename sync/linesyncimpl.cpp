/*
 * Connects transport's call points to the synchronisation code, choosing by the protocol in
 * GGlobalSet.synprot. The in-band protocol puts line indices in front of the data, the
 * port-control protocol supplies a Telnet framing object, and the remaining calls pass straight on
 * to the command and UDP code.
 */
#include "sync/linesyncimpl.h"

#include "core/globals.h"
#include "core/settings.h"
#include "core/startup.h"
#include "sync/comportctl.h"
#include "sync/syncodec.h"
#include "sync/synexec.h"
#include "sync/udpsync.h"
#include "vsport/vsport.h"

namespace zelk {

bool TSynLineSync::SynLineParams(TVSPInfo& info, TSynTrigger trigger) { return zelk::SynLineParams(info, trigger); }

bool TSynLineSync::MakeRichPacket(VSPort* port, const char* data, int len, QByteArray& out) {
    if (GGlobalSet.synprot != sp_richpacket) {
        out = QByteArray(data, data ? len : 0);
        return true;
    }
    TLineIndices idx;
    // A null port skips the lookup and a failed one is no error here: the indices concerned stay
    // -1 and the data still goes out.
    if (port) LookupLineIndices(port->Baudrate(), port->Parity(), port->Databits(), port->StopBits(), idx);
    out = EncodeRichPacket(idx, data, len);
    return false;
}

bool TSynLineSync::MakeRichPacketFromInfo(const TVSPInfo& info, QByteArray& out) {
    // Cleared first, so that outside the in-band protocol the caller finds an empty packet and not
    // its old bytes.
    out.clear();
    if (GGlobalSet.synprot != sp_richpacket) return true;
    TLineIndices idx;
    LookupLineIndices(info.BaudRate, info.Parity, info.DataBits, info.StopBits, idx);
    out = EncodeRichPacket(idx, nullptr, 0);
    return true;
}

void TSynLineSync::AddUDPPort(const TVSPInfo& info) { SynRegisterPort(info); }

void TSynLineSync::RemoveUDPPort(const TVSPInfo& info) { SynUnregisterPort(info); }

std::unique_ptr<TLinkFraming> TSynLineSync::MakeLinkFraming(const TVSPInfo& info) {
    if (GGlobalSet.synprot != sp_comport || info.MapMode != rm_master) return nullptr;
    // The opening and each answer: the command time-out, but never less than 2 s, so a busy
    // device server is not taken for one that does not answer.
    return std::make_unique<TComPortControl>(std::max(GlobalInt("Syn_CmdTimeout"), 2000), GlobalBool("SynRemoteDev"));
}

void InstallLineSync(StartupHooks& hooks) {
    // Static, so that the address given to SetLineSync stays valid after this function returns.
    static TSynLineSync impl;
    SetLineSync(&impl);
    hooks.createSyncWorker = [](int synprot) { SynCreateWorker(synprot); };
    hooks.freeSyncWorker = [] { SynFreeWorker(); };
}

}  // namespace zelk
