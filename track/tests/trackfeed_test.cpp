// The hand-over of tracked blocks and the lines of a view: the line format, the bounds of the
// queue with its count of what did not fit, one wake-up per batch from many threads, and a
// view's lines newest first within their limit.
#include "testing/testsupport.h"
#include "track/trackfeed.h"
#include "track/tracklines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace zelk;

namespace {

TEST(TrackLineText, HexOrRawAfterTheTimeStamp) {
    const QTime t(13, 5, 9);
    const QString stamp = QStringLiteral("时戳(") + TrackTimeText(t) + QStringLiteral("):");
    ASSERT_TRUE(TrackTimeText(t).contains(QLatin1String("05:09"))) << TrackTimeText(t).toStdString();
    const struct {
        QByteArray bytes;
        bool raw;
        QString text;
        QString shown;
    } cases[] = {
        {QByteArray("\x01\x0A\xFF", 3), false, "010AFF", "010AFF"},
        {"AB\r", false, "41420D", "41420D"},
        {"AB\r", true, "AB\r", "AB\\r"},
        {QByteArray("a\0\nb\x7F\\\x1B\t\xE9", 9), true, QString::fromLatin1("a\0\nb\x7F\\\x1B\t\xE9", 9),
         "a\\x00\\nb\\x7F\\\\\\x1B\t\u00E9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.toHex().toStdString());
        EXPECT_EQ(TrackLineText(t, c.bytes, c.raw), stamp + c.text);
        EXPECT_EQ(TrackShownText(TrackLineText(t, c.bytes, c.raw)), stamp + c.shown);
    }
}

TEST(TrackLines, NewestFirstTrimmedFromTheOldestBytesInStreamOrder) {
    TTrackLines lines;
    lines.Insert({{"1", "a"}, {"2", "b"}});
    lines.Insert({{"3", "c"}});
    QStringList texts;
    for (const auto& l : lines.Lines()) texts << l.text;
    EXPECT_EQ(texts, (QStringList{"3", "2", "1"}));
    EXPECT_EQ(lines.Bytes(), "abc");
    EXPECT_EQ(lines.Trim(2), 1);
    EXPECT_EQ(lines.Bytes(), "bc");
    EXPECT_EQ(lines.Trim(-1), 2);
    EXPECT_EQ(lines.Count(), 0);
}

TEST(TrackFeed, BoundedByBlocksAndBytesAndCountsTheRest) {
    const struct {
        int maxBlocks;
        qsizetype maxBytes;
        int blocks, size;
        int queued;
        int64_t dropped;
    } cases[] = {
        {4096, 4 << 20, 5000, 1, 4096, 904},       // block bound
        {4096, 4 << 20, 100, 65536, 64, 36},       // byte bound: 64 x 64 KiB fill 4 MiB
        {10, 10, 4, 3, 3, 1},                      // a block that would pass the byte bound is dropped whole
        {10, 100, 3, 0, 0, 0},                     // empty blocks are no blocks
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.blocks << " x " << c.size);
        TTrackFeed feed(c.maxBlocks, c.maxBytes);
        feed.SetWakeUp([] {});
        const QByteArray block(c.size, 'x');
        for (int i = 0; i < c.blocks; ++i) feed.Push(i % 2 ? TTrackDir::Send : TTrackDir::Rec, block.constData(), c.size);
        EXPECT_EQ(feed.Queued(), c.queued);
        EXPECT_EQ(feed.Dropped(), c.dropped);
        EXPECT_EQ(static_cast<int>(feed.Take().size()), c.queued);
        // Room again after the take; the count of what was dropped stays until cleared.
        feed.Push(TTrackDir::Rec, "z", 1);
        EXPECT_EQ(feed.Queued(), 1);
        EXPECT_EQ(feed.Dropped(), c.dropped);
        feed.Clear();
        EXPECT_EQ(feed.Queued(), 0);
        EXPECT_EQ(feed.Dropped(), 0);
    }
}

TEST(TrackFeed, ManyThreadsOneWakeUpPerBatchNothingLostOrReordered) {
    constexpr int kThreads = 4, kBlocks = 3000;
    auto feed = std::make_shared<TTrackFeed>(kThreads * kBlocks, qsizetype(1) << 30);
    std::atomic<int> wakes{0};
    feed->SetWakeUp([&] { ++wakes; });
    const TTrackDataEvent rec = TTrackFeed::RecHook(feed), send = TTrackFeed::SendHook(feed);
    std::atomic<bool> producing{true};
    std::vector<TTrackBlock> got;
    int batches = 0;
    std::thread consumer([&] {
        for (;;) {
            const bool last = !producing;
            std::vector<TTrackBlock> b = feed->Take();
            if (!b.empty()) ++batches;
            for (auto& x : b) got.push_back(std::move(x));
            if (last) break;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            QByteArray buf(8, '\0');
            for (int i = 0; i < kBlocks; ++i) {
                buf = QByteArray::number(t) + ':' + QByteArray::number(i);
                (t % 2 ? send : rec)(nullptr, 7, QStringLiteral("COM1"), static_cast<int>(buf.size()), buf.constData());
                buf.fill('#');  // the worker reuses its buffer at once
            }
        });
    }
    for (auto& w : workers) w.join();
    producing = false;
    consumer.join();
    ASSERT_EQ(got.size(), size_t(kThreads * kBlocks));
    EXPECT_EQ(feed->Dropped(), 0);
    // Every batch taken was announced by exactly one wake-up, however many blocks it held.
    EXPECT_EQ(wakes.load(), batches);
    std::vector<int> next(kThreads, 0);
    for (const TTrackBlock& b : got) {
        const int t = b.data.left(b.data.indexOf(':')).toInt();
        ASSERT_EQ(b.data, QByteArray::number(t) + ':' + QByteArray::number(next[t]));
        EXPECT_EQ(b.dir, t % 2 ? TTrackDir::Send : TTrackDir::Rec);
        ++next[t];
    }
}

TEST(TrackFeed, WithoutAWakeUpNothingIsQueued) {
    TTrackFeed feed;
    int wakes = 0;
    feed.SetWakeUp([&] { ++wakes; });
    feed.Push(TTrackDir::Rec, "ab", 2);
    feed.Push(TTrackDir::Send, "cd", 2);
    EXPECT_EQ(wakes, 1);
    feed.SetWakeUp({});
    feed.Push(TTrackDir::Rec, "ef", 2);
    const auto blocks = feed.Take();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].data, "cd");
    EXPECT_EQ(feed.Dropped(), 0);
}

}  // namespace
