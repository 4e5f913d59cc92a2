/*
 * Answers with the data block unchanged until another implementation is installed, and keeps the
 * atomic pointer through which callers reach the current one.
 */
#include "transport/linesync.h"

#include "transport/linkframing.h"

#include <atomic>

namespace zelk {

bool LineSync::SynLineParams(TVSPInfo&, TSynTrigger) { return true; }

bool LineSync::MakeRichPacket(VSPort*, const char* data, int len, QByteArray& out) {
    out = QByteArray(data, len);
    return true;
}

bool LineSync::MakeRichPacketFromInfo(const TVSPInfo&, QByteArray& out) {
    out.clear();
    return true;
}

std::unique_ptr<TLinkFraming> LineSync::MakeLinkFraming(const TVSPInfo&) { return nullptr; }

namespace {
LineSync gDefault;
std::atomic<LineSync*> gCurrent{&gDefault};
}  // namespace

LineSync& GLineSync() { return *gCurrent.load(); }

// The pointer is stored without taking ownership, so `impl` must outlive its use through
// GLineSync.
void SetLineSync(LineSync* impl) { gCurrent.store(impl ? impl : &gDefault); }

}  // namespace zelk
