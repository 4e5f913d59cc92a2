#pragma once
// Call points of the line-setting synchronisation. The transfer objects call these; the
// synchronisation subsystem installs the real implementation. Without one, requests do
// nothing and packets are the data block itself (the default TCP command protocol).

#include "core/types.h"

#include <QByteArray>
#include <memory>

namespace zelk {

class VSPort;
class TLinkFraming;

// sp_comport: the Telnet port-control option (RFC 2217) on the client's data connection.
enum TSynProtocol : int32_t { sp_tcp = 0, sp_udp = 1, sp_udpdirect = 2, sp_richpacket = 3, sp_comport = 4 };
enum TSynTrigger : uint8_t { syt_none = 0, syt_connected = 1, syt_linechanged = 2 };

constexpr int kRichHeaderSize = 19;

class LineSync {
public:
    virtual ~LineSync() = default;
    // May write info.State. Always true; failures show in State.
    virtual bool SynLineParams(TVSPInfo& info, TSynTrigger trigger);
    // The packet for one block read from the port (header + block in the in-band protocol),
    // and a header-only packet for a record's values. Callers send whatever `out` holds when
    // it is not empty; the result says only whether the block was copied unchanged.
    virtual bool MakeRichPacket(VSPort* port, const char* data, int len, QByteArray& out);
    virtual bool MakeRichPacketFromInfo(const TVSPInfo& info, QByteArray& out);
    // A mapping started (its port exists) / stopped or destroyed: the implementation decides
    // whether its UDP worker keeps an entry for it.
    virtual void AddUDPPort(const TVSPInfo& /*info*/) {}
    virtual void RemoveUDPPort(const TVSPInfo& /*info*/) {}
    // The framing of a client-mode data connection, for protocols that speak on it; nullptr
    // (the default) when the connection carries the bytes as they are. Main thread.
    virtual std::unique_ptr<TLinkFraming> MakeLinkFraming(const TVSPInfo& info);
};

// The installed implementation (a default one until the synchronisation subsystem sets its own).
LineSync& GLineSync();
void SetLineSync(LineSync* impl);  // nullptr restores the default; main thread, before mappings run

}  // namespace zelk
