/*
 * Implements an event as two flags under one mutex with a condition variable. Set and Abandon
 * change a flag under the lock, then notify; Wait rechecks the flags, so a Set made before the
 * wait still counts.
 */
#include "core/event.h"

#include <chrono>

namespace zelk {

ZelkEvent::ZelkEvent(bool manualReset, bool initiallySet) : manual_(manualReset), set_(initiallySet) {}

void ZelkEvent::Set() {
    {
        std::lock_guard lock(mu_);
        set_ = true;
    }
    if (manual_) cv_.notify_all();
    else cv_.notify_one();
}

void ZelkEvent::Reset() {
    std::lock_guard lock(mu_);
    set_ = false;
}

void ZelkEvent::Abandon() {
    {
        std::lock_guard lock(mu_);
        abandoned_ = true;
    }
    cv_.notify_all();
}

WaitResult ZelkEvent::Wait(int timeoutMs) {
    std::unique_lock lock(mu_);
    const auto ready = [this] { return set_ || abandoned_; };
    if (timeoutMs < 0) cv_.wait(lock, ready);
    else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) return WaitResult::TimedOut;
    // Abandonment wins over a pending Set.
    if (abandoned_) return WaitResult::Abandoned;
    // Cleared under the same lock, so one Set releases one wait.
    if (!manual_) set_ = false;
    return WaitResult::Signaled;
}

bool WaitEventSignaled(int timeoutMs, ZelkEvent* event, WaitResult& result) {
    result = event ? event->Wait(timeoutMs) : WaitResult::Failed;
    return result == WaitResult::Signaled;
}

}  // namespace zelk
