/*
 * Maps priority levels to Linux nice values and applies them. SetProcessPriority sets the main
 * thread and then the other existing threads; SetCurrentThreadPriority later places a single
 * thread relative to the main one.
 */
#include "core/priority.h"

#include "core/msgbox.h"
#include "core/msgtext.h"

#include <QDir>
#include <algorithm>
#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

namespace zelk {

bool ProcessNice(ProcessPriority p, int& nice) {
    switch (p) {
        case ProcessPriority::Normal: nice = 0; return true;
        case ProcessPriority::BelowNormal: nice = 5; return true;
        case ProcessPriority::AboveNormal: nice = -5; return true;
        case ProcessPriority::High: nice = -10; return true;
        case ProcessPriority::Idle: nice = 19; return true;
        case ProcessPriority::RealTime: nice = -20; return true;
        default: return false;
    }
}

bool SetProcessPriority(ProcessPriority p) {
    // Normal changes nothing, so it does not undo a nice value set earlier or inherited from the
    // parent process.
    if (p == ProcessPriority::Normal) return true;
    int nice = 0;
    // On Linux a nice value belongs to each thread: the main thread decides, the others follow.
    bool ok = ProcessNice(p, nice) && setpriority(PRIO_PROCESS, static_cast<id_t>(getpid()), nice) == 0;
    if (!ok) {
        ShowInfoMsg(GetMsgText(QStringLiteral("msg_setppfalse")), QStringLiteral("SetProcessPriority"));
        return false;
    }
    // Each folder here is named after a thread id, and the main thread's equals the process id.
    // Failures in the loop are ignored, as a thread may end meanwhile.
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& t : tasks) {
        bool isNumber = false;
        const id_t tid = t.toUInt(&isNumber);
        if (isNumber && tid != static_cast<id_t>(getpid())) setpriority(PRIO_PROCESS, tid, nice);
    }
    return true;
}

int ThreadNiceOffset(ThreadPriority p) {
    switch (p) {
        case ThreadPriority::Idle: return 19;
        case ThreadPriority::Lowest: return 10;
        case ThreadPriority::Lower: return 5;
        case ThreadPriority::Higher: return -5;
        case ThreadPriority::Highest: return -10;
        case ThreadPriority::TimeCritical: return -20;
        default: return 0;
    }
}

bool SetCurrentThreadPriority(ThreadPriority p) {
    // -1 is also a valid nice value, so only errno tells an error apart, and it must be cleared
    // first.
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (base == -1 && errno != 0) return false;
    // The base is the main thread's value, so repeated calls do not add up. Base 5 with Highest
    // gives -5; base 10 with Idle gives 29, cut to 19.
    const int nice = std::clamp(base + ThreadNiceOffset(p), -20, 19);
    return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) == 0;
}

}  // namespace zelk
