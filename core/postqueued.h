#pragma once
// Runs `fn` later on the thread of `target`, through Qt's event queue.
//
// Qt is not built for ThreadSanitizer: the lock with which its queue hands a call from one
// thread to the other is invisible to it, so every value the call carries would look raced.
// In such a build the hand-over is marked for it here; other builds get the plain call.

#include <QMetaObject>
#include <QObject>
#include <utility>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace zelk {

namespace detail {
inline char gQueueHandOver;   // stands for the queue's lock
}  // namespace detail

template <typename F>
bool PostQueued(QObject* target, F&& fn) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(&detail::gQueueHandOver);
    return QMetaObject::invokeMethod(
        target,
        [fn = std::forward<F>(fn)]() mutable {
            __tsan_acquire(&detail::gQueueHandOver);
            fn();
        },
        Qt::QueuedConnection);
#else
    return QMetaObject::invokeMethod(target, std::forward<F>(fn), Qt::QueuedConnection);
#endif
}

}  // namespace zelk
