// Client mode against peers and programs that misbehave: every case checks the bytes, for both
// client implementations.
#include "transport/tests/clientfixture.h"

#include <QProcess>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

using namespace zelk;
using namespace zelk::clienttest;

namespace {

class Faults : public ClientTrans {
protected:
    // Accepts while serving the workers' reports on this thread.
    Fd Accept(int listenFd, int ms = 5000) {
        Fd c;
        WaitUntil([&] {
            c = AcceptOne(listenFd, 0);
            return c.get() >= 0;
        }, ms);
        return c;
    }
    std::string PeerRead(int fd, size_t want, int ms = 5000) { return App::ReadUpToFd(fd, want, ms); }

    // A started mapping to a loopback listener, a program on its port and the accepted connection.
    struct Linked {
        Fd listener;
        std::unique_ptr<App> app;
        Fd conn;
    };
    void LinkUp(Linked& l) {
        int port = 0;
        l.listener = BindLoopback(port);
        ASSERT_TRUE(Start(port));
        l.app = std::make_unique<App>(Link());
        ASSERT_TRUE(l.app->ok());
        l.conn = Accept(l.listener.get());
        ASSERT_GE(l.conn.get(), 0);
    }
};

// A listener whose queue is full: further connects get no answer at all (the kernel drops
// their SYNs and would retry for two minutes).
struct Silent {
    explicit Silent(int& port) : listener(BindLoopback(port, 0)) {
        for (int i = 0; i < 3; ++i) {
            Fd f(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            sockaddr_in sa = Loopback(port);
            ::connect(f.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            fillers.push_back(std::move(f));
        }
    }
    Fd listener;
    std::vector<Fd> fillers;
};

double CpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_P(Faults, APeerThatClosesRightAfterSendingLosesNothing) {
    for (const size_t size : {size_t(200000), size_t(1) << 20}) {
        Linked l;
        ASSERT_NO_FATAL_FAILURE(LinkUp(l));
        App& app = *l.app;
        Fd& conn = l.conn;
        const std::string data = Pattern(size, 11);
        std::thread peer([&] {
            WriteAll(conn.get(), data);
            conn.reset();  // closes at once after the last byte
        });
        const std::string got = app.Read(data.size(), 20000);
        peer.join();
        EXPECT_EQ(got.size(), data.size()) << Dump();
        EXPECT_TRUE(got == data);
        trans_.reset();
    }
}

TEST_P(Faults, APeerResetMidStreamLeavesTheMappingUsable) {
    Linked l;
    ASSERT_NO_FATAL_FAILURE(LinkUp(l));
    App& app = *l.app;
    Fd& conn = l.conn;
    const Fd& listener = l.listener;
    ASSERT_TRUE(WriteAll(conn.get(), "partial"));
    EXPECT_EQ(app.Read(7), "partial");
    ResetClose(conn);
    // The next command goes out on a new connection, whole.
    ASSERT_TRUE(app.Write("after-reset"));
    Fd again = Accept(listener.get());
    ASSERT_GE(again.get(), 0);
    EXPECT_EQ(PeerRead(again.get(), 11), "after-reset") << Dump();
}

TEST_P(Faults, AWriterThatClosesAtOnceIsHeardAndNothingSpins) {
    int port = 0;
    Fd listener = BindLoopback(port);
    ASSERT_TRUE(Start(port));
    std::string sent;
    Fd conn;
    for (int i = 0; i < 5; ++i) {
        // printf cmd > port: write and close at once.
        const std::string cmd = "cmd" + std::to_string(i) + ";";
        {
            App w(Link());
            ASSERT_TRUE(w.ok());
            ASSERT_TRUE(w.Write(cmd));
        }
        sent += cmd;
        if (conn.get() < 0) conn = Accept(listener.get());
        ASSERT_GE(conn.get(), 0);
    }
    EXPECT_EQ(PeerRead(conn.get(), sent.size()), sent) << Dump();

    // The device answers while no program has the port open: nobody gets that answer.
    const int64_t before = trans_->NetInBytes();
    ASSERT_TRUE(WriteAll(conn.get(), "late-answer"));
    ASSERT_TRUE(WaitUntil([&] { return trans_->NetInBytes() >= before + 11; })) << Dump();

    // An idle mapping whose last writer has gone costs no processor time.
    const double cpu0 = CpuSeconds();
    WaitUntil([] { return false; }, 500);
    EXPECT_LT(CpuSeconds() - cpu0, 0.2) << "a worker spins";

    App next(Link());
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next.Read(1, 300), "") << "an earlier program's answer reached the next one";
}

TEST_P(Faults, RepliesThatArriveAfterTheProgramClosedNeverReachTheNextOne) {
    int port = 0;
    Fd listener = BindLoopback(port);
    ASSERT_TRUE(Start(port));
    Fd conn;
    for (int cycle = 0; cycle < 40; ++cycle) {
        const std::string q = "Q" + std::to_string(1000 + cycle);
        {
            App a(Link());
            ASSERT_TRUE(a.ok());
            ASSERT_TRUE(a.Write(q));
        }
        if (conn.get() < 0) conn = Accept(listener.get());
        ASSERT_GE(conn.get(), 0);
        ASSERT_EQ(PeerRead(conn.get(), q.size()), q) << "cycle " << cycle << ": " << Dump();
        // The device answers late, after the program has gone (as the port has seen: a reopen
        // within the driver's own delay is the pseudo-terminal's matter), and a lot of it.
        ASSERT_TRUE(WaitUntil([&] { return !trans_->Port()->PortOpened(); })) << "cycle " << cycle;
        const int64_t before = trans_->NetInBytes();
        ASSERT_TRUE(WriteAll(conn.get(), std::string(3000, 'x')));
        ASSERT_TRUE(WaitUntil([&] { return trans_->NetInBytes() >= before + 3000; })) << Dump();

        App b(Link());
        ASSERT_TRUE(b.ok());
        const std::string r = "R" + std::to_string(1000 + cycle);
        ASSERT_TRUE(b.Write(r));
        ASSERT_EQ(PeerRead(conn.get(), r.size()), r);
        ASSERT_TRUE(WriteAll(conn.get(), r));
        ASSERT_EQ(b.Read(r.size()), r) << "cycle " << cycle << ": " << Dump();
    }
}

TEST_P(Faults, UnreadBytesOfAClosedSessionAreDroppedWithANotice) {
    int port = 0;
    Fd listener = BindLoopback(port);
    ASSERT_TRUE(Start(port));
    Fd conn;
    {
        App a(Link());
        ASSERT_TRUE(a.ok());
        conn = Accept(listener.get());
        ASSERT_GE(conn.get(), 0);
        ASSERT_TRUE(WaitUntil([&] { return ev_.has(tet_Connected); }));
        // More than the pseudo-terminal holds: the rest waits in our buffers.
        ASSERT_TRUE(WriteAll(conn.get(), std::string(200000, 'o')));
        ASSERT_TRUE(WaitUntil([&] { return trans_->NetInBytes() >= 16384; })) << Dump();
    }
    ASSERT_TRUE(WaitUntil([&] { return !ev_.serial.empty(); })) << "the drop is reported";
    EXPECT_EQ(ev_.serial.front(), tset_serialnotopen);
    // All of it taken from the network while the port is closed: bytes still in the socket
    // when the next program opens would be that program's.
    ASSERT_TRUE(WaitUntil([&] { return trans_->NetInBytes() >= 200000; })) << Dump();
    App b(Link());
    ASSERT_TRUE(b.ok());
    // Bytes that come before the open is seen are the closed port's: wait for it.
    ASSERT_TRUE(WaitUntil([&] { return trans_->Port()->PortOpened(); }));
    ASSERT_TRUE(WriteAll(conn.get(), "fresh"));
    const std::string got = b.Read(5, 3000);
    EXPECT_EQ(got, "fresh") << "bytes of the closed session reached the next one";
}

TEST_P(Faults, TheFirstCommandAfterTheDeviceDroppedTheConnectionArrives) {
    int port = 0;
    Fd listener = BindLoopback(port);
    ASSERT_TRUE(Start(port));
    for (const bool reset : {false, true, false, true}) {
        Fd conn;
        {
            App a(Link());
            ASSERT_TRUE(a.ok());
            ASSERT_TRUE(a.Write("hello"));
            conn = Accept(listener.get());
            ASSERT_GE(conn.get(), 0);
            ASSERT_EQ(PeerRead(conn.get(), 5), "hello");
        }
        // The device server restarts while no program has the port open.
        if (reset) ResetClose(conn);
        else conn.reset();
        App b(Link());
        ASSERT_TRUE(b.ok());
        ASSERT_TRUE(b.Write("command"));
        Fd fresh = Accept(listener.get());
        ASSERT_GE(fresh.get(), 0) << Dump();
        EXPECT_EQ(PeerRead(fresh.get(), 7), "command") << (reset ? "after a reset: " : "after a close: ") << Dump();
    }
}

TEST_P(Faults, ADeviceThatClosesEveryConnectionAtOnceIsNotConnectedToInALoop) {
    int port = 0;
    Fd listener = BindLoopback(port);
    ASSERT_TRUE(Start(port));
    App app(Link());   // keeps the mapping wanting a connection
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(app.Write("x"));
    // Accepts and closes each connection for a while; the retry interval is 100 ms.
    int accepted = 0;
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::milliseconds(ScaledMs(1000));
    while (Clock::now() < until) {
        Fd c = AcceptOne(listener.get(), 0);
        if (c.get() >= 0) ++accepted;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(accepted, 1);
    EXPECT_LE(accepted, ScaledMs(1000) / 100 + 3) << "one connection per retry interval, not a storm";
}

TEST_P(Faults, APeerThatNeverAnswersTheConnectHoldsUpNeitherStopNorEnd) {
    int port = 0;
    Silent silent(port);
    Set("Networktimeout", "60000");
    GGlobalSet.Networktimeout = 60000;
    ASSERT_TRUE(Start(port));
    EXPECT_FALSE(ev_.has(tet_errorConnect)) << "the start waited for the network on the main thread";
    WaitUntil([] { return false; }, 300);  // the start's connect is under way
    EXPECT_TRUE(trans_->StopMapping(false)) << "the pause waited for the connect";
    trans_.reset();  // and so would the end
}

TEST_P(Faults, EveryConnectEndsAfterTheNetworkTimeout) {
    int port = 0;
    Silent silent(port);
    Set("Networktimeout", "200");
    // Not active at start: the connect is made when a program opens the port.
    ASSERT_TRUE(Start(port, "ttyT0", false));
    App app(Link());
    ASSERT_TRUE(app.ok());
    // The kernel would try for two minutes; the setting ends each attempt, and attempts repeat.
    EXPECT_TRUE(WaitUntil([&] { return ev_.count(tet_TryReConnect) >= 3; }, 10000)) << Dump();
}

TEST_P(Faults, APeerThatRestartsWhileTheProgramWritesGetsWholeInOrderBytes) {
    int port = 0;
    Fd listener = BindLoopback(port);
    ASSERT_TRUE(Start(port));
    App app(Link());
    ASSERT_TRUE(app.ok());
    for (int round = 0; round < 50; ++round) {
        const std::string line = "line-" + std::to_string(round) + "-" + std::string(200, char('a' + round % 26)) + "\n";
        ASSERT_TRUE(app.Write(line));
        Fd conn = Accept(listener.get());
        ASSERT_GE(conn.get(), 0) << "round " << round << ": " << Dump();
        ASSERT_EQ(PeerRead(conn.get(), line.size()), line) << "round " << round;
        if (round % 2) ResetClose(conn);  // restarts: a clean close and a reset by turns
    }
}

TEST_P(Faults, AProgramThatKeepsWritingWhileTheServerIsDownDoesNotStormIt) {
    // The device server is down (connections refused); the program sends a command every 20 ms.
    const int port = UnusedPort();
    Set("RetryCntinterval", "1000");
    GGlobalSet.RetryCntinterval = 1000;
    ASSERT_TRUE(Start(port, "ttyT0", false));
    App app(Link());
    ASSERT_TRUE(app.ok());
    std::atomic<bool> stop{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        for (int i = 0; i < 150 && !stop; ++i) {
            app.Write("cmd;");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    WaitUntil([] { return false; }, 2500);
    stop = true;
    writer.join();
    // One attempt per retry interval (and the first at once), not one per command.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LE(ev_.count(tet_TryReConnect), size_t(spent.count() / 1000 + 2)) << Dump();
    EXPECT_GE(ev_.count(tet_TryReConnect), 1u) << Dump();
}

// Brings the loopback of this network namespace up or down (down: every packet is dropped,
// as if the peer's machine lost power).
bool SetLoopback(bool up) {
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s.get() < 0 || ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
    if (up) ifr.ifr_flags |= IFF_UP;
    else ifr.ifr_flags &= ~IFF_UP;
    return ::ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0;
}

TEST_P(Faults, APeerThatDiesWithDataInFlightIsGivenUpAndTheRestGoesOnANewConnection) {
    // Keep-alive does not probe while sent data waits for its acknowledgement. The test runs
    // in a child process with a network namespace of its own, where it can cut the loopback.
    if (!qEnvironmentVariableIsSet("ZELK_FAULTS_NETNS_CHILD")) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("ZELK_FAULTS_NETNS_CHILD", "1");
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=%1.%2").arg(info->test_suite_name(), info->name())});
        ASSERT_TRUE(child.waitForStarted(ScaledMs(5000)));
        ASSERT_TRUE(WaitUntil([&] { return child.state() == QProcess::NotRunning; }, 90000));
        const std::string out = child.readAll().toStdString();
        if (out.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << out;
        EXPECT_EQ(child.exitCode(), 0) << out;
        EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
        return;
    }
    // Root may make a namespace in a running process; others only while it has one thread.
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        GTEST_SKIP() << "no network namespace here: " << std::strerror(errno);
    ASSERT_TRUE(SetLoopback(true));
    Set("keepalivetime", "1000");
    Set("keepaliveinterval", "1000");
    Linked l;
    ASSERT_NO_FATAL_FAILURE(LinkUp(l));
    App& app = *l.app;
    Fd& conn = l.conn;
    const Fd& listener = l.listener;
    ASSERT_TRUE(app.Write("alive"));
    ASSERT_EQ(PeerRead(conn.get(), 5), "alive");

    // The peer's machine goes: a command goes out and nothing acknowledges it.
    ASSERT_TRUE(SetLoopback(false));
    ASSERT_TRUE(app.Write("lost"));
    const size_t tries = ev_.count(tet_TryReConnect);
    // Found within the keep-alive time (11 s here), not the kernel's retransmission limit
    // (about 15 minutes).
    EXPECT_TRUE(WaitUntil([&] { return ev_.count(tet_TryReConnect) > tries; }, KeepAliveLimitMs(1000, 1000) + 10000))
        << Dump();

    // The machine is back: the next command goes out on a new connection.
    ASSERT_TRUE(SetLoopback(true));
    conn.reset();
    Fd fresh = Accept(listener.get(), 15000);
    ASSERT_GE(fresh.get(), 0) << Dump();
    ASSERT_TRUE(app.Write("again"));
    EXPECT_EQ(PeerRead(fresh.get(), 5), "again") << Dump();
}

TEST_P(Faults, FiveHundredOpenCloseCyclesEachSeeOnlyTheirOwnAnswer) {
    Peer peer(true);
    ASSERT_TRUE(peer.Start());
    ASSERT_TRUE(Start(peer.port()));
    for (int i = 0; i < 500; ++i) {
        App app(Link());
        ASSERT_TRUE(app.ok());
        const std::string q = "#" + std::to_string(i) + ";";
        ASSERT_TRUE(app.Write(q));
        ASSERT_EQ(app.Read(q.size()), q) << "cycle " << i << ": " << Dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Both, Faults, ::testing::Values(0, 1), Name);

}  // namespace
