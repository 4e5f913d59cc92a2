#pragma once
// Runs `fn` later on the thread of `target`, through Qt's event queue.
//
// Qt is not built for ThreadSanitizer: the lock with which its queue hands a call from one
// thread to the other is invisible to it, so the call object, the values it carries and the
// queue itself would look raced. In such a build a lock of our own stands for Qt's: the poster
// holds it until the call sits in the queue, and the receiver takes it before it touches the
// call (runs it, or destroys it unrun when the target goes away). A release mark alone is not
// enough: the call object is built inside Qt after any mark the poster could set before it.
// So every call our threads queue for another thread goes through here. Other builds get the
// plain call.

#include <QMetaObject>
#include <QObject>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <mutex>
#include <type_traits>
#endif

namespace zelk {

#if defined(__SANITIZE_THREAD__)
namespace detail {

inline std::mutex gQueueHandOver;
inline thread_local bool tPosting = false;   // this thread holds gQueueHandOver in PostQueued

// The queued call: meets the poster's lock before the receiver uses it.
template <typename F>
class HandedOver {
public:
    explicit HandedOver(F fn) : fn_(std::move(fn)) {}
    HandedOver(HandedOver&&) = default;
    HandedOver(const HandedOver&) = delete;
    HandedOver& operator=(const HandedOver&) = delete;
    HandedOver& operator=(HandedOver&&) = delete;
    // Before the members (and the values they hold) are destroyed.
    ~HandedOver() { Meet(); }
    void operator()() {
        Meet();
        fn_();
    }

private:
    // Copies made and dropped while the poster builds the call (or a call that Qt drops at
    // once, on the poster's thread) are covered by the lock the poster holds.
    static void Meet() {
        if (tPosting) return;
        std::lock_guard meet(gQueueHandOver);
    }
    F fn_;
};

}  // namespace detail
#endif

template <typename F>
bool PostQueued(QObject* target, F&& fn) {
#if defined(__SANITIZE_THREAD__)
    using Fn = std::decay_t<F>;
    detail::HandedOver<Fn> call(Fn(std::forward<F>(fn)));
    std::lock_guard posting(detail::gQueueHandOver);
    detail::tPosting = true;
    const bool ok = QMetaObject::invokeMethod(target, std::move(call), Qt::QueuedConnection);
    detail::tPosting = false;
    return ok;
#else
    return QMetaObject::invokeMethod(target, std::forward<F>(fn), Qt::QueuedConnection);
#endif
}

}  // namespace zelk
