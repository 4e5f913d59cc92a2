#include "sync/linesyncimpl.h"

#include "core/globals.h"
#include "core/startup.h"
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
    if (port) LookupLineIndices(port->Baudrate(), port->Parity(), port->Databits(), port->StopBits(), idx);
    out = EncodeRichPacket(idx, data, len);
    return false;
}

bool TSynLineSync::MakeRichPacketFromInfo(const TVSPInfo& info, QByteArray& out) {
    out.clear();
    if (GGlobalSet.synprot != sp_richpacket) return true;
    TLineIndices idx;
    LookupLineIndices(info.BaudRate, info.Parity, info.DataBits, info.StopBits, idx);
    out = EncodeRichPacket(idx, nullptr, 0);
    return true;
}

void TSynLineSync::AddUDPPort(const TVSPInfo& info) { SynRegisterPort(info); }

void TSynLineSync::RemoveUDPPort(const TVSPInfo& info) { SynUnregisterPort(info); }

void InstallLineSync(StartupHooks& hooks) {
    static TSynLineSync impl;
    SetLineSync(&impl);
    hooks.createSyncWorker = [](int synprot) { SynCreateWorker(synprot); };
    hooks.freeSyncWorker = [] { SynFreeWorker(); };
}

}  // namespace zelk
