/*
 * Moves bytes between the application's port and a transfer worker, and counts them on the worker.
 * Towards the network, NextSerialBlock waits, reads through ReadBlock and lets the extension
 * library see or supply the block. Towards the application, Deliver and TryDeliverNow end in
 * Write, which keeps what did not fit in `pending_`; Flush must empty that before newer bytes go
 * out.
 */
#include "transport/portside.h"

#include "core/msgtext.h"
#include "vsport/vsport.h"

#include <algorithm>

namespace zelk {

int TPortSide::ReadBlock(char* block, bool frameMode, int frameGapMs) {
    VSPort* port = w_.Port;
    int total = 0;
    for (;;) {
        int n = port->RxCount();
        if (n <= 0) break;
        // Never asks for more than the rest of the block: with 10 bytes of space left and 50
        // waiting, 10 are read and the other 40 stay for the next call.
        n = std::min(n, kTransBufSize - total);
        n = port->ReadData(block + total, n);
        if (n <= 0) break;
        total += n;
        if (!frameMode || total >= kTransBufSize) break;
        if (!w_.SleepFor(frameGapMs)) break;
    }
    return total;
}

int TPortSide::NextSerialBlock(char* block, bool frameMode, int frameGapMs, int pollMs) {
    VSPort* port = w_.Port;
    const bool lib = extlib::Loaded();
    int total = 0;
    // A closed port that still holds bytes takes this branch too, so they are sent before the
    // library is asked for data.
    if (port->RxCount() > 0 || port->PortOpened()) {
        // The wait ends at once while bytes are waiting, so only a caller that reads them waits.
        if (port->RxCount() <= 0) {
            w_.WaitPortActivity(lib ? pollMs : -1);
            if (w_.PauseOrEndRequested()) return 0;
        }
        total = ReadBlock(block, frameMode, frameGapMs);
        // While the port is open the library is asked even when nothing was read, so an empty read
        // can still yield a block.
        const bool taken = port->PortOpened() && extlib::VComRecEvent(owner_, w_.PortName, block, total);
        if (!taken && total <= 0) return 0;
    } else if (lib) {
        if (!extlib::NetQueryEvent(owner_, w_.PortName, block, total)) {
            w_.SleepFor(pollMs);
            return 0;
        }
    } else {
        w_.WaitPortActivity(-1);
        return 0;
    }
    // The count may come from the library, so it is bounded to the block before it is used or
    // added to the counter.
    total = std::clamp(total, 0, kTransBufSize);
    w_.SerialInBytes += total;
    return total;
}

void TPortSide::Delivered(const char* data, int n) {
    int count = n;
    QByteArray copy(data, n);  // the library may change the bytes in place
    extlib::AfterNetRecEvent(owner_, w_.PortName, copy.data(), count);
    count = std::clamp(count, 0, static_cast<int>(copy.size()));
    w_.SerialOutBytes += count;
    w_.TrackRecv(count, copy.constData());
}

void TPortSide::DropClosed() {
    w_.NotifySerialEvent(tset_serialnotopen, FormatMsg(GetMsgText(QStringLiteral("fmt_comnotopen")), {w_.PortName}));
}

bool TPortSide::Flush(int waitMs) {
    VSPort* port = w_.Port;
    while (HasPending()) {
        // Checked on every pass, because the port can be closed or reopened between two writes.
        if (port->Session() != session_ || !port->PortOpened()) {
            // The program these bytes were for has closed the port.
            pending_.clear();
            off_ = 0;
            DropClosed();
            return false;
        }
        const int left = static_cast<int>(pending_.size() - off_);
        const int n = port->WriteData(pending_.constData() + off_, left, waitMs, session_);
        if (n > 0) off_ += n;
        if (HasPending() && (n <= 0 || waitMs <= 0 || w_.PauseOrEndRequested())) return true;
    }
    if (!pending_.isEmpty()) {
        // Reports the whole block once, including the part written earlier. If 40 of 100 bytes fit
        // at first, nothing is reported until the other 60 are out.
        Delivered(pending_.constData(), static_cast<int>(pending_.size()));
        pending_.clear();
        off_ = 0;
    }
    return false;
}

void TPortSide::Deliver(const char* data, int n, int waitMs, uint64_t received) {
    if (n <= 0) return;
    w_.NetInBytes += n;
    VSPort* port = w_.Port;
    if (HasPending()) {
        // Behind what still waits, in order (only the queue path gets here).
        if (port->Session() == session_) {
            pending_.append(data, n);
            return;
        }
        // The queue belongs to an earlier session, so this call drops it with the report and the
        // new bytes start with an empty queue.
        Flush(0);
    }
    const uint64_t session = port->Session();
    if (!port->PortOpened() || (received != 0 && received != session)) {
        DropClosed();
        return;
    }
    Write(data, n, waitMs, session);
}

bool TPortSide::TryDeliverNow(const char* data, int n, uint64_t received) {
    if (n <= 0 || HasPending()) return false;
    VSPort* port = w_.Port;
    const uint64_t session = port->Session();
    if (!port->PortOpened() || received != session) return false;
    // Counted after the checks, so a caller that gets false can pass the same bytes to Deliver
    // without counting them twice.
    w_.NetInBytes += n;
    Write(data, n, 0, session);
    return true;
}

void TPortSide::Write(const char* data, int n, int waitMs, uint64_t session) {
    const int w = w_.Port->WriteData(data, n, waitMs, session);
    if (w >= n) {
        Delivered(data, n);
        return;
    }
    pending_ = QByteArray(data, n);
    // A negative result counts as nothing written, which leaves the whole block queued.
    off_ = std::max(w, 0);
    session_ = session;
    if (waitMs > 0) Flush(waitMs);
}

}  // namespace zelk
