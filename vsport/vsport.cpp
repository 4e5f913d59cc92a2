#include "vsport/vsport.h"

#include "core/portname.h"

#include <QCoreApplication>
#include <QThread>

namespace zelk {

void ClearSystemVirtualPorts() {
    ResetAllPorts(VSPDirPath());
    // The close events of the removed ports are queued to this thread: let them run.
    const bool mainThread =
        QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
    for (int i = 0; i < 101; ++i) {
        if (mainThread) QCoreApplication::processEvents();
        QThread::msleep(1);
    }
}

}  // namespace zelk

namespace zelk {

namespace detail {
// Defined by the backend: records what the batch put off.
void EndPortBatch();
}  // namespace detail

namespace {
int gBatchDepth = 0;  // main thread only
}  // namespace

VSPortBatch::VSPortBatch() { ++gBatchDepth; }
VSPortBatch::~VSPortBatch() {
    if (--gBatchDepth == 0) detail::EndPortBatch();
}
bool VSPortBatch::Active() { return gBatchDepth > 0; }

}  // namespace zelk
