// The data-tracking hooks of a running worker: installed and cleared from the main thread while
// the worker calls them, a cleared hook is never called again and no call of it is still
// running when the clear returns (the tracking window may go away right after).
#include "testing/testsupport.h"
#include "transport/basetrans.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace zelk;
using zelk::testing::WaitUntil;

namespace {

// Reports a block each way on every turn of its loop, as a relaying worker does per block.
class BusyWorker : public TBaseTransClass {
public:
    ~BusyWorker() override { EndThread(); }
    std::atomic<int64_t> turns{0};

protected:
    void Execute() override {
        const char block[] = "ABC";
        while (CheckPoint()) {
            TrackRecv(3, block);
            TrackSend(2, block);
            ++turns;
        }
    }
};

TEST(TrackHooks, ClearedWhileTheWorkerRunsNoCallRunsOrFollows) {
    BusyWorker worker;
    worker.PortName = QStringLiteral("COM1");
    worker.Resume();
    std::atomic<int64_t> recCalls{0}, sendCalls{0};
    std::atomic<bool> inCall{false};
    std::atomic<bool> wrong{false};
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        worker.SetRecvTrackHook([&](TBaseTransClass* sender, uint8_t kind, const QString& name, int count, const char* data) {
            inCall = true;
            if (sender != &worker || kind != 7 || name != QLatin1String("COM1") || count != 3 || QByteArray(data, count) != "ABC")
                wrong = true;
            ++recCalls;
            inCall = false;
        });
        worker.SetSendTrackHook([&](TBaseTransClass*, uint8_t, const QString&, int count, const char*) {
            if (count != 2) wrong = true;
            ++sendCalls;
        });
        const int64_t rec = recCalls, send = sendCalls;
        ASSERT_TRUE(WaitUntil([&] { return recCalls > rec + 10 && sendCalls > send + 10; }));
        worker.SetRecvTrackHook({});
        EXPECT_FALSE(inCall) << "a hook call outlived its removal";
        worker.SetSendTrackHook({});
        const int64_t afterRec = recCalls, afterSend = sendCalls, turns = worker.turns;
        ASSERT_TRUE(WaitUntil([&] { return worker.turns > turns + 1000; }));
        EXPECT_EQ(recCalls, afterRec);
        EXPECT_EQ(sendCalls, afterSend);
    }
    EXPECT_FALSE(wrong) << "a hook saw the wrong sender, kind, port or bytes";
}

}  // namespace
