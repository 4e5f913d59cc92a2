#pragma once
// The hand-over of tracked blocks from a port's worker threads to the tracking window.
//
// Threads: Push (through the hooks of Hooks()) runs on the workers and never waits for the
// window: it copies the block into a bounded queue and, for the first block after a Take,
// calls the wake-up function once. Everything else is for the window's thread. The queue is
// bounded by block count and bytes; what does not fit is counted as dropped, never kept.

#include "transport/basetrans.h"

#include <QByteArray>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zelk {

enum class TTrackDir { Send, Rec };  // application to network / network to application

struct TTrackBlock {
    TTrackDir dir;
    qint64 msecs;  // arrival, ms since the epoch (UTC: no time-zone lookup on the worker)
    QByteArray data;
};

class TTrackFeed {
public:
    static constexpr int kMaxBlocks = 4096;
    static constexpr qsizetype kMaxBytes = 4 * 1024 * 1024;

    explicit TTrackFeed(int maxBlocks = kMaxBlocks, qsizetype maxBytes = kMaxBytes);

    // Hooks for StartTrackVSP: the receive hook and the send hook, both feeding this queue.
    // They keep the feed alive while a worker holds them.
    static TTrackDataEvent RecHook(const std::shared_ptr<TTrackFeed>& feed);
    static TTrackDataEvent SendHook(const std::shared_ptr<TTrackFeed>& feed);

    // Any thread. Copies `count` bytes of `data`; empty blocks are ignored.
    void Push(TTrackDir dir, const char* data, int count);

    // Called (from the pushing worker, under the queue's lock: keep it to a post) when a block
    // arrives and none has been since the last Take. Empty: blocks are refused, not queued.
    void SetWakeUp(std::function<void()> wake);
    // Everything queued, oldest first; the next block wakes again.
    std::vector<TTrackBlock> Take();
    // Drops what is queued (not counted) and the dropped count.
    void Clear();
    int Queued() const;
    // Blocks refused for want of room since the last Clear.
    int64_t Dropped() const;

private:
    const int maxBlocks_;
    const qsizetype maxBytes_;
    mutable std::mutex mu_;
    std::vector<TTrackBlock> queue_;
    qsizetype bytes_ = 0;
    int64_t dropped_ = 0;
    bool woken_ = false;
    std::function<void()> wake_;
};

}  // namespace zelk
