/*
 * Collects blocks from several threads in one bounded queue and hands them over in bulk, in the
 * order they were queued. Both hooks lead to Push, which stamps and copies the block; Take swaps
 * the queue out, so workers are held up only briefly. One mutex guards the queue, its counters and
 * the wake-up function.
 */
#include "track/trackfeed.h"

#include <QDateTime>

namespace zelk {

TTrackFeed::TTrackFeed(int maxBlocks, qsizetype maxBytes) : maxBlocks_(maxBlocks), maxBytes_(maxBytes) {}

TTrackDataEvent TTrackFeed::RecHook(const std::shared_ptr<TTrackFeed>& feed) {
    return [feed](TBaseTransClass*, uint8_t, const QString&, int count, const char* data) {
        feed->Push(TTrackDir::Rec, data, count);
    };
}

TTrackDataEvent TTrackFeed::SendHook(const std::shared_ptr<TTrackFeed>& feed) {
    return [feed](TBaseTransClass*, uint8_t, const QString&, int count, const char* data) {
        feed->Push(TTrackDir::Send, data, count);
    };
}

void TTrackFeed::Push(TTrackDir dir, const char* data, int count) {
    if (count <= 0 || !data) return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    std::lock_guard lock(mu_);
    if (!wake_) return;
    // A block that exactly fills the byte bound is still accepted.
    if (static_cast<int>(queue_.size()) >= maxBlocks_ || bytes_ + count > maxBytes_) {
        ++dropped_;
        return;
    }
    queue_.push_back({dir, now, QByteArray(data, count)});
    bytes_ += count;
    if (!woken_) {
        woken_ = true;
        wake_();
    }
}

// The lock waits out a wake-up call in progress: once this returns, the old function is not
// running and is not called again.
void TTrackFeed::SetWakeUp(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
    woken_ = false;
}

std::vector<TTrackBlock> TTrackFeed::Take() {
    std::vector<TTrackBlock> out;
    std::lock_guard lock(mu_);
    out.swap(queue_);
    bytes_ = 0;
    woken_ = false;
    return out;
}

void TTrackFeed::Clear() {
    std::lock_guard lock(mu_);
    queue_.clear();
    bytes_ = 0;
    dropped_ = 0;
    woken_ = false;
}

int TTrackFeed::Queued() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(queue_.size());
}

int64_t TTrackFeed::Dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}

}  // namespace zelk
