#pragma once
// Requests of the line-setting synchronisation: when to ask the serial server to take a
// virtual port's line settings, the command record, and the dispatch by protocol.
//
// Any thread (the main thread for the port's events, client-mode network threads on connect).
// Nothing here raises; failures are reported through TVSPInfo::State. synprot and
// Syn_CmdReportMode are the start-up copies in GGlobalSet; the other settings are read when used.

#include "core/types.h"
#include "sync/lineindex.h"
#include "transport/linesync.h"

namespace zelk {

// The request: checks the line values, SynRemoteDev, the protocol and Syn_SynDevMode, then runs
// SynExecLineCmd. Always true.
bool SynLineParams(TVSPInfo& info, TSynTrigger trigger);

// Looks up the four indices (State 120 and false at the first without entry; nothing sent),
// builds the command and executes it; on failure State takes the command's ResultState.
bool SynExecLineCmd(TVSPInfo& info);

// Fills CmdLine, hands the command to the transport of synprot and maps ExecResult to
// ResultState (0 true; 1 -> 50, 2 -> 41, 3 -> 42, other -> 254; false).
bool SynExecCmd(TExecCmdInfo& cmd, const TVSPInfo& info);

// The command record for `info` with these indices (ExecResult 0, CmdLine filled).
TExecCmdInfo MakeSynCmd(const TVSPInfo& info, const TLineIndices& idx);

// The State code that reports an ExecResult other than 0.
int32_t SynResultState(uint8_t execResult);

}  // namespace zelk
