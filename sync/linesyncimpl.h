#pragma once
// The synchronisation behind transport's LineSync call points, and its installation at start.

#include "transport/linesync.h"

namespace zelk {

struct StartupHooks;

class TSynLineSync : public LineSync {
public:
    bool SynLineParams(TVSPInfo& info, TSynTrigger trigger) override;
    // In the in-band protocol (start-up synprot 3) the block gets a header with the port's
    // current line values and the result is false; otherwise the block is copied unchanged
    // and the result is true. Callers send whatever the packet holds.
    bool MakeRichPacket(VSPort* port, const char* data, int len, QByteArray& out) override;
    // A header-only packet for the values of `info` in the in-band protocol, else nothing.
    // Always true.
    bool MakeRichPacketFromInfo(const TVSPInfo& info, QByteArray& out) override;
    void AddUDPPort(const TVSPInfo& info) override;
    void RemoveUDPPort(const TVSPInfo& info) override;
    // The Telnet port control (start-up synprot 4) for client-mode mappings; else none.
    std::unique_ptr<TLinkFraming> MakeLinkFraming(const TVSPInfo& info) override;
};

// Installs the synchronisation as the LineSync of this process and fills the start-up hooks
// that create and free the UDP worker. Main thread, before the start sequence.
void InstallLineSync(StartupHooks& hooks);

}  // namespace zelk
