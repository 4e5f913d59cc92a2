// Calls that workers queue for the main thread: each arrives once, in its thread's order, with
// the values it carries; calls dropped with their target release what they carry. Under
// ThreadSanitizer these are also the smallest cases of a hand-over it cannot see through Qt.
#include "core/postqueued.h"
#include "testing/testsupport.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace zelk;
using zelk::testing::WaitUntil;

namespace {

struct Arrival {
    int thread;
    int seq;
    QString text;
    QByteArray bytes;
};

// Waits without processing this thread's events, so that queued calls stay queued.
bool SpinUntil(const std::function<bool()>& cond, int ms) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<int64_t>(ms * zelk::testing::TimeScale()));
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

QString TextOf(int thread, int seq) { return QStringLiteral("thread %1 call %2").arg(thread).arg(seq); }
QByteArray BytesOf(int thread, int seq) { return QByteArray(64 + seq % 64, static_cast<char>('a' + thread)); }

TEST(PostQueued, CallsFromManyThreadsArriveOnceInOrderWithTheirValues) {
    constexpr int kThreads = 4, kCalls = 300;
    QObject target;
    std::vector<Arrival> got;   // main thread only
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&target, &got, t] {
            QString text;
            QByteArray bytes;
            for (int i = 0; i < kCalls; ++i) {
                text = TextOf(t, i);
                bytes = BytesOf(t, i);
                PostQueued(&target, [&got, t, i, text, bytes] { got.push_back({t, i, text, bytes}); });
                // The poster goes on with its own copies while the call waits in the queue.
                text.append(QLatin1Char('!'));
                bytes[0] = 'X';
            }
        });
    }
    EXPECT_TRUE(WaitUntil([&] { return got.size() >= size_t(kThreads * kCalls); }, 20000));
    for (auto& p : posters) p.join();
    ASSERT_EQ(got.size(), size_t(kThreads * kCalls));
    std::vector<int> next(kThreads, 0);
    for (const Arrival& a : got) {
        ASSERT_EQ(a.seq, next[a.thread]) << "thread " << a.thread;
        ++next[a.thread];
        EXPECT_EQ(a.text, TextOf(a.thread, a.seq));
        EXPECT_EQ(a.bytes, BytesOf(a.thread, a.seq));
    }
}

TEST(PostQueued, CallsStillQueuedWhenTheTargetGoesNeverRunAndReleaseWhatTheyCarry) {
    constexpr int kCalls = 200;
    auto target = std::make_unique<QObject>();
    auto carried = std::make_shared<QString>(QStringLiteral("carried"));
    std::atomic<int> ran{0};
    std::atomic<bool> posted{false};
    std::thread poster([t = target.get(), token = std::weak_ptr<QString>(carried), &ran, &posted] {
        for (int i = 0; i < kCalls; ++i) {
            auto keep = token.lock();
            PostQueued(t, [keep, text = TextOf(0, i), &ran] { ran += text.isEmpty() ? 0 : 1; });
        }
        // Relaxed on purpose: only Qt's queue orders the calls with their removal below.
        posted.store(true, std::memory_order_relaxed);
    });
    const bool allPosted = SpinUntil([&] { return posted.load(std::memory_order_relaxed); }, 10000);
    if (!allPosted) poster.join();
    ASSERT_TRUE(allPosted);
    // The calls are still queued: nothing here processed events since the posts.
    EXPECT_EQ(carried.use_count(), kCalls + 1);
    target.reset();
    EXPECT_EQ(carried.use_count(), 1) << "the dropped calls released their values";
    WaitUntil([] { return false; }, 0);
    EXPECT_EQ(ran.load(), 0);
    poster.join();
}

}  // namespace
