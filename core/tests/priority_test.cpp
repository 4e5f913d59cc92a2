/*
 * Checks how priority classes turn into Linux nice values, and that refused changes leave them
 * alone. Each test body runs in a child process and returns 0 or the number of the step that
 * failed, which the parent compares with 0. Inside the child, nice values are read before and
 * after a change, for the main thread and for a second one.
 */
#include "core/msgbox.h"
#include "core/priority.h"
#include "testing/testsupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace zelk;
using zelk::testing::WaitUntil;

namespace {

// Priorities cannot be raised again by an ordinary user: each case runs in a child process,
// made an ordinary user where the case needs it.
int InChild(bool dropRights, const std::function<int()>& body) { return zelk::testing::RunInChild(dropRights, body); }

// On Linux PRIO_PROCESS also takes a thread id, so this reads the nice value of one thread. The
// process id stands for the main thread.
int NiceOf(pid_t tid) { return getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); }

class CountingSink : public MsgBoxSink {
public:
    void ShowMessage(const TMsgData& msg, const QString&) override {
        if (msg.Kind == MsgKind::Information) ++infos;
    }
    bool AskYesNo(const QString&, const QString&, uint32_t) override { return false; }
    bool ReportsRaisedErrors() const override { return true; }
    int infos = 0;
};

// A thread that idles until told to end, reporting its id.
class Idler {
public:
    Idler() : thread_([this] {
        tid_ = gettid();
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }) {
        while (tid_ == 0) std::this_thread::yield();
    }
    // The flag must be set before the join, or the loop would never end and the join would block.
    ~Idler() {
        stop_ = true;
        thread_.join();
    }
    pid_t tid() const { return tid_; }

private:
    // Members are initialized in this order, so both atomics exist before the thread that uses
    // them starts. The constructor then spins until the id is stored, so tid() does not return 0.
    std::atomic<bool> stop_{false};
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

}  // namespace

TEST(ProcessPriority, LoweringReachesEveryThread) {
    // From a nice value such as 10, going to 5 would be a raise, which may need rights the test
    // lacks.
    if (NiceOf(getpid()) > 5) GTEST_SKIP() << "already below the classes tried here";
    const int rc = InChild(false, [] {
        const int before = NiceOf(getpid());
        // Started before the change because nice belongs to a single thread on Linux: the new
        // value has to reach threads that already run.
        Idler other;
        if (!SetProcessPriority(ProcessPriority::Normal) || NiceOf(getpid()) != before) return 1;
        if (!SetProcessPriority(ProcessPriority::BelowNormal)) return 2;
        if (NiceOf(getpid()) != 5 || NiceOf(other.tid()) != 5) return 3;
        if (!SetProcessPriority(ProcessPriority::Idle)) return 4;
        if (NiceOf(getpid()) != 19 || NiceOf(other.tid()) != 19) return 5;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(ProcessPriority, RefusedOrUnsetClassIsReported) {
    struct Case {
        const char* what;
        ProcessPriority p;
    } cases[] = {{"raise without rights", ProcessPriority::High},
                 {"real-time without rights", ProcessPriority::RealTime},
                 {"unset class", ProcessPriority::Unset}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int rc = InChild(true, [&] {
            auto sink = std::make_shared<CountingSink>();
            SetMsgBoxSink(sink);
            rlimit none{0, 0};
            // Linux lets a user raise up to nice 20 minus this limit; with 0 that is 20, beyond
            // the lowest priority of 19.
            setrlimit(RLIMIT_NICE, &none);  // no raising allowed to this user
            const int before = NiceOf(getpid());
            if (SetProcessPriority(c.p)) return 1;
            // A refusal must produce exactly one information notice as well as the false result.
            if (sink->infos != 1) return 2;
            if (NiceOf(getpid()) != before) return 3;
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
}

TEST(ThreadPriority, OnlyTheCallingThreadMovesAndRefusalsAreHarmless) {
    const int rc = InChild(true, [] {
        rlimit none{0, 0};
        setrlimit(RLIMIT_NICE, &none);
        const int base = NiceOf(getpid());
        // -100 lies outside the nice range of -20 to 19, so a value that was never filled in
        // cannot pass for a real one.
        int lowered = -100, raisedOk = -1, afterRaise = -100;
        std::thread t([&] {
            SetCurrentThreadPriority(ThreadPriority::Lower);
            lowered = NiceOf(gettid());
            raisedOk = SetCurrentThreadPriority(ThreadPriority::TimeCritical) ? 1 : 0;
            afterRaise = NiceOf(gettid());
        });
        t.join();
        // Nice stops at 19: a base of 0 gives 5, a base of 17 gives 19 and not 22.
        if (lowered != std::min(base + 5, 19)) return 1;
        if (raisedOk != 0 || afterRaise != lowered) return 2;
        if (NiceOf(getpid()) != base) return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}
