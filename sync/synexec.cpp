/*
 * Decides whether a port's line settings must go to the remote device as a command, and sends it.
 * SynLineParams filters by settings, protocol and trigger; SynExecLineCmd then looks up the
 * indices, builds the command and runs it through SynExecCmd. A failure ends up as a state code in
 * info.State.
 */
#include "sync/synexec.h"

#include "core/globals.h"
#include "core/settings.h"
#include "net/sockets.h"
#include "sync/syncodec.h"
#include "sync/tcpcmd.h"
#include "sync/udpsync.h"

namespace zelk {

bool SynLineParams(TVSPInfo& info, TSynTrigger trigger) {
    if (!LineParamsValid(info)) return true;
    if (!GlobalBool("SynRemoteDev")) return true;
    if (GGlobalSet.synprot == sp_richpacket) return true;  // the in-band header carries them
    if (GGlobalSet.synprot == sp_comport) return true;     // the data connection carries them
    const int devMode = GlobalInt("Syn_SynDevMode");
    // A line change is sent in any device mode, a new connection only in mode 1.
    const bool go = trigger == syt_linechanged || (trigger == syt_connected && devMode == 1);
    if (go) SynExecLineCmd(info);
    return true;
}

bool SynExecLineCmd(TVSPInfo& info) {
    TLineIndices idx;
    // One missing index is enough to stop the command before anything is sent.
    if (!LookupLineIndices(info.BaudRate, info.Parity, info.DataBits, info.StopBits, idx)) {
        info.State = vs_notsupportline;
        return false;
    }
    TExecCmdInfo cmd = MakeSynCmd(info, idx);
    if (SynExecCmd(cmd, info)) return true;
    info.State = cmd.ResultState;
    return false;
}

TExecCmdInfo MakeSynCmd(const TVSPInfo& info, const TLineIndices& idx) {
    TExecCmdInfo cmd;
    cmd.RemoteIP = info.PeerIP;
    cmd.CmdPort = info.SynCmdPort;
    cmd.CmdId = 0;
    cmd.CmdCode = 10;
    cmd.DataPort = info.Port;
    cmd.BpsIndex = idx.Bps;
    cmd.ParityIndex = idx.Parity;
    cmd.DataBitIndex = idx.DataBits;
    cmd.StopBitIndex = idx.StopBits;
    cmd.ExecResult = 0;
    // Must come last, since the text is made from the fields set above.
    cmd.CmdLine = SynCmdText(cmd);
    return cmd;
}

int32_t SynResultState(uint8_t execResult) {
    switch (execResult) {
    case 0: return vs_active;
    case 1: return vs_synportfalse;
    case 2: return vs_cmdnotresponse;
    case 3: return vs_cmdexectimeout;
    default: return vs_synother;
    }
}

bool SynExecCmd(TExecCmdInfo& cmd, const TVSPInfo& info) {
    cmd.CmdLine = SynCmdText(cmd);
    switch (GGlobalSet.synprot) {
    case sp_tcp: SynExecCmdTCP(cmd); break;
    case sp_udp:
    // This call gets only `info`, so ExecResult keeps the caller's value; with the 0 from
    // MakeSynCmd the result is true without a reply having been checked here.
    case sp_udpdirect: SynRequestUDP(info); break;
    default: break;
    }
    if (cmd.ExecResult == 0) return true;
    // Replaces whatever the exchange left in ResultState: an ExecResult of 3 becomes
    // vs_cmdexectimeout.
    cmd.ResultState = SynResultState(cmd.ExecResult);
    return false;
}

}  // namespace zelk
