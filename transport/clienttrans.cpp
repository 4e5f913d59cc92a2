#include "transport/clienttrans.h"

#include "core/msgtext.h"
#include "transport/vsport.h"

namespace zelk {

namespace {
// How long one WriteData may wait for the application before the worker checks for a pause.
constexpr int kPortWriteSliceMs = 200;
}  // namespace

int TClientTransThread::ReadPortBlock(char* block, bool frameMode, int frameGapMs) {
    int total = 0;
    for (;;) {
        int n = Port->RxCount();
        if (n <= 0) break;
        n = std::min(n, kTransBufSize - total);
        n = Port->ReadData(block + total, n);
        if (n <= 0) break;
        total += n;
        if (!frameMode || total >= kTransBufSize) break;
        if (!SleepFor(frameGapMs)) break;
    }
    return total;
}

void TClientTransThread::WaitPort(int ms) {
    if (PauseOrEndRequested()) return;
    if (Port->RxCount() > 0) return;
    Port->WaitForActivity(ms);
}

void TClientTransThread::Delivered(const char* data, int n) {
    int count = n;
    QByteArray copy(data, n);  // the library may change the bytes in place
    extlib::AfterNetRecEvent(owner_, PortName, copy.data(), count);
    count = std::clamp(count, 0, static_cast<int>(copy.size()));
    SerialOutBytes += count;
    TrackRecv(count, copy.constData());
}

bool TClientTransThread::FlushPending() {
    while (HasPending()) {
        if (!Port->PortOpened()) {
            NotifySerialEvent(tset_serialnotopen, FormatMsg(GetMsgText(QStringLiteral("fmt_comnotopen")), {PortName}));
            pending_.clear();
            pendingOff_ = 0;
            return false;
        }
        const int left = static_cast<int>(pending_.size() - pendingOff_);
        const int w = Port->WriteData(pending_.constData() + pendingOff_, left, kPortWriteSliceMs);
        if (w > 0) pendingOff_ += w;
        if (HasPending() && (w <= 0 || PauseOrEndRequested())) return true;  // try again next cycle
    }
    if (!pending_.isEmpty()) {
        Delivered(pending_.constData(), static_cast<int>(pending_.size()));
        pending_.clear();
        pendingOff_ = 0;
    }
    return false;
}

void TClientTransThread::DeliverToPort(const char* data, int n) {
    if (n <= 0) return;
    NetInBytes += n;
    if (!Port->PortOpened()) {
        NotifySerialEvent(tset_serialnotopen, FormatMsg(GetMsgText(QStringLiteral("fmt_comnotopen")), {PortName}));
        return;
    }
    const int w = Port->WriteData(data, n, kPortWriteSliceMs);
    if (w >= n) {
        Delivered(data, n);
        return;
    }
    pending_ = QByteArray(data, n);
    pendingOff_ = std::max(w, 0);
    FlushPending();
}

}  // namespace zelk
