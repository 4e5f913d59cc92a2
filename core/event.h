#pragma once
// An in-process event that threads wait on (the counterpart of a named system event).

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zelk {

enum class WaitResult : uint8_t { Signaled, TimedOut, Abandoned, Failed };

// Auto-reset (a Set releases one wait and clears itself) or manual-reset (stays set until
// Reset and releases every wait). Every member is safe from any thread.
class ZelkEvent {
public:
    explicit ZelkEvent(bool manualReset = false, bool initiallySet = false);
    ZelkEvent(const ZelkEvent&) = delete;
    ZelkEvent& operator=(const ZelkEvent&) = delete;

    void Set();
    void Reset();
    // The owner is going away: every wait, current and later, ends as Abandoned.
    void Abandon();
    // Waits at most `timeoutMs` (negative: without limit).
    WaitResult Wait(int timeoutMs);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    const bool manual_;
    bool set_;
    bool abandoned_ = false;
};

// Waits on `event` for at most `timeoutMs`; `result` says how it ended (Failed for a null
// event). True only when the event was set.
bool WaitEventSignaled(int timeoutMs, ZelkEvent* event, WaitResult& result);

}  // namespace zelk
