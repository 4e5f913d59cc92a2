/*
 * Checks the listing of local IPv4 addresses and the outcomes of waiting on an event. One event
 * test runs in a single thread with short timeouts, where each wait depends on the state the
 * previous one left. The other blocks two threads per case and counts how many return after one
 * action.
 */
#include "core/event.h"
#include "core/netinfo.h"
#include "testing/testsupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace zelk;
using zelk::testing::WaitUntil;

TEST(LocalIP, IPv4AddressesWithLoopbackLast) {
    EXPECT_FALSE(GetLocalIPList(nullptr));
    QStringList list{"stale"};
    ASSERT_TRUE(GetLocalIPList(&list));
    ASSERT_FALSE(list.isEmpty());
    EXPECT_FALSE(list.contains("stale"));
    EXPECT_TRUE(list.contains("127.0.0.1"));
    bool loopbackSeen = false;
    for (const QString& a : list) {
        in_addr addr{};
        ASSERT_EQ(inet_pton(AF_INET, a.toLatin1().constData(), &addr), 1) << a.toStdString();
        const bool loopback = a.startsWith("127.");
        if (loopbackSeen) {
            EXPECT_TRUE(loopback) << a.toStdString() << " after a loopback address";
        }
        loopbackSeen = loopbackSeen || loopback;
    }
    EXPECT_EQ(list.removeDuplicates(), 0);
    QString first;
    ASSERT_TRUE(GetFirstLocalIP(first));
    EXPECT_EQ(first, list.first());
}

TEST(Event, AutoAndManualReset) {
    WaitResult r;
    ZelkEvent autoEvent;
    EXPECT_FALSE(WaitEventSignaled(0, &autoEvent, r));
    EXPECT_EQ(r, WaitResult::TimedOut);
    autoEvent.Set();
    EXPECT_TRUE(WaitEventSignaled(0, &autoEvent, r));
    EXPECT_EQ(r, WaitResult::Signaled);
    EXPECT_FALSE(WaitEventSignaled(10, &autoEvent, r));  // taken by the first wait
    EXPECT_EQ(r, WaitResult::TimedOut);

    // The event starts signaled, so the first wait succeeds without a Set. The second succeeds too
    // because a manual-reset event keeps its state until Reset.
    ZelkEvent manual(true, true);
    EXPECT_TRUE(WaitEventSignaled(0, &manual, r));
    EXPECT_TRUE(WaitEventSignaled(0, &manual, r));
    manual.Reset();
    EXPECT_FALSE(WaitEventSignaled(0, &manual, r));

    EXPECT_FALSE(WaitEventSignaled(0, nullptr, r));
    EXPECT_EQ(r, WaitResult::Failed);
}

TEST(Event, WakesWaitersInOtherThreads) {
    struct Case {
        const char* what;
        bool manual;
        std::function<void(ZelkEvent&)> act;
        WaitResult expected;
        int released;  // of two waiters
    } cases[] = {
        {"auto-reset releases one", false, [](ZelkEvent& e) { e.Set(); }, WaitResult::Signaled, 1},
        {"manual-reset releases all", true, [](ZelkEvent& e) { e.Set(); }, WaitResult::Signaled, 2},
        {"abandon ends every wait", false, [](ZelkEvent& e) { e.Abandon(); }, WaitResult::Abandoned, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZelkEvent e(c.manual);
        std::atomic<int> waiting{0}, done{0}, matching{0};
        auto waiter = [&] {
            ++waiting;
            WaitResult r;
            WaitEventSignaled(-1, &e, r);
            if (r == c.expected) ++matching;
            ++done;
        };
        std::thread a(waiter), b(waiter);
        // The count rises just before the wait call, so a thread may not be blocked yet when the
        // action runs. The result must be the same either way.
        EXPECT_TRUE(WaitUntil([&] { return waiting == 2; }));
        c.act(e);
        EXPECT_TRUE(WaitUntil([&] { return done == c.released; }));
        EXPECT_EQ(done.load(), c.released);
        e.Set();  // the auto-reset event's second waiter takes this one
        EXPECT_TRUE(WaitUntil([&] { return done == 2; }));
        // In the auto-reset case one waiter returns on the first Set and the other on the second,
        // giving 2 matches.
        EXPECT_EQ(matching.load(), 2);
        e.Abandon();  // never leave a waiter behind, whatever failed above
        // Both threads use the event and counters of this round by reference, so they must end
        // before the round does.
        a.join();
        b.join();
    }
}
