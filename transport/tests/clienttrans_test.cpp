// Client-mode transfer objects end to end: a real pseudo-terminal application on one side,
// a loopback TCP peer on the other. Run against both implementations where they agree.
#include "core/error.h"
#include "core/globals.h"
#include "core/inistore.h"
#include "testing/testsupport.h"
#include "transport/tests/clientfixture.h"
#include "transport/mastertrans.h"
#include "transport/trans_indy.h"
#include "transport/trans_raw.h"
#include "vsport/vsport.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <termios.h>
#include <thread>
#include <vector>

using namespace zelk;
using namespace zelk::testpeer;
using namespace zelk::clienttest;
using zelk::testing::TempDir;
using zelk::testing::WaitUntil;

TEST_P(ClientTrans, CarriesOneMebibyteEachWayUnchanged) {
    Peer peer(true);
    ASSERT_TRUE(peer.Start());
    ASSERT_TRUE(Start(peer.port()));
    ASSERT_TRUE(WaitUntil([&] { return ev_.has(tet_Connected); }));
    App app(Link());
    ASSERT_TRUE(app.ok());
    const std::string data = Pattern(1 << 20, 7);
    std::string back;
    std::thread reader([&] { back = app.Read(data.size(), 30000); });
    std::thread writer([&] { app.Write(data); });
    EXPECT_TRUE(WaitUntil([&] { return trans_->SerialOutBytes() >= static_cast<int64_t>(data.size()); }, 30000));
    reader.join();
    app.Close();  // ends a writer that is still blocked
    writer.join();
    ASSERT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << "bytes lost, doubled or reordered";
    EXPECT_EQ(trans_->NetOutBytes(), static_cast<int64_t>(data.size()));
}

TEST_P(ClientTrans, PeerDownAtStartIsReachedOnceItComesUp) {
    const int port = UnusedPort();
    ASSERT_TRUE(Start(port));
    ASSERT_TRUE(WaitUntil([&] { return ev_.has(tet_errorConnect); }));
    EXPECT_TRUE(trans_->ActivePortMap()) << "the mapping runs without a connection";
    App app(Link());  // an open port makes keep-connection 0 re-make the connection
    ASSERT_TRUE(app.ok());
    Peer peer(true);
    ASSERT_TRUE(peer.Start(port));
    ASSERT_TRUE(WaitUntil([&] { return ev_.has(tet_Connected); }, 10000));
    EXPECT_TRUE(ev_.has(tet_TryReConnect));
    ASSERT_TRUE(app.Write("ping"));
    EXPECT_EQ(app.Read(4), "ping");
}

TEST_P(ClientTrans, SurvivesPeerResetAndRestart) {
    Peer peer(true);
    ASSERT_TRUE(peer.Start());
    const int port = peer.port();
    ASSERT_TRUE(Start(port));
    App app(Link());
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(WaitUntil([&] { return peer.connected(); }));
    ASSERT_TRUE(app.Write("one"));
    ASSERT_EQ(app.Read(3), "one") << Dump();
    peer.Stop(true);  // RST, and nothing listens for a while
    const size_t tries = ev_.count(tet_TryReConnect);
    ASSERT_TRUE(WaitUntil([&] { return ev_.count(tet_TryReConnect) > tries; }, 10000));
    ASSERT_TRUE(peer.Start(port));
    ASSERT_TRUE(WaitUntil([&] { return peer.connected(); }, 10000));
    // The first write after the restart may race the reconnect; keep writing until one echoes.
    std::string got;
    ASSERT_TRUE(WaitUntil([&] {
        app.Write("two");
        got = app.Read(3, 300);
        return got == "two";
    }, 10000)) << got;
}

TEST_P(ClientTrans, APeerThatStopsReadingLosesNothing) {
    // The peer reads nothing for longer than the network time-out; the application's writes are
    // held back meanwhile, and every byte arrives once the peer reads again.
    int port = 0;
    Fd listener = BindLoopback(port, 4, 4096);
    // The shortest keep-alive: the pause below outlasts the time it takes to find a dead peer.
    Set("keepalivetime", "1000");
    Set("keepaliveinterval", "1000");
    const int pauseMs = KeepAliveLimitMs(1000, 1000) + 1000;
    ASSERT_TRUE(Start(port));
    Fd conn = AcceptOne(listener.get());
    ASSERT_GE(conn.get(), 0);
    App app(Link());
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(WaitUntil([&] { return ev_.has(tet_Connected); }));
    const std::string data = Pattern(4 << 20, 5);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        app.Write(data);
        written = true;
    });
    // The peer is busy elsewhere for longer than any send limit: a peer that reads nothing is
    // alive (it answers the window probes) and only holds the sender back.
    WaitUntil([] { return false; }, pauseMs);
    EXPECT_FALSE(written) << "the application is held back, not its data dropped";
    std::string got;
    std::thread reader([&] { got = ReadUpTo(conn.get(), data.size(), 30000); });
    EXPECT_TRUE(WaitUntil([&] { return written.load(); }, 30000));
    reader.join();
    app.Close();
    writer.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_FALSE(ev_.has(tet_errorSend));
}

TEST_P(ClientTrans, StopWhileOpenIsRefusedAndDestroyingEndsEverything) {
    Peer peer(true);
    ASSERT_TRUE(peer.Start());
    ASSERT_TRUE(Start(peer.port()));
    {
        App app(Link());
        ASSERT_TRUE(app.ok());
        ASSERT_TRUE(WaitUntil([&] { return trans_->VSPisOpen(); }));
        EXPECT_THROW(trans_->StopMapping(false), ZelkError);
        EXPECT_TRUE(QFile::exists(Link())) << "the port is kept";
        // ... and keeps working: the workers paused for the attempt run again.
        ASSERT_TRUE(app.Write("still-here"));
        EXPECT_EQ(app.Read(10), "still-here") << Dump();
    }
    ASSERT_TRUE(WaitUntil([&] { return !trans_->VSPisOpen(); }));
    EXPECT_TRUE(trans_->StopMapping(false));
    EXPECT_FALSE(trans_->ActivePortMap());
    EXPECT_FALSE(QFile::exists(Link()));
    trans_.reset();
    EXPECT_TRUE(WaitUntil([&] { return !peer.connected(); })) << "connection closed on destruction";
}

TEST_P(ClientTrans, DestroyingWhileAWorkerWaitsForTheMainThreadDoesNotHang) {
    ASSERT_TRUE(Start(UnusedPort()));
    // No event processing here: the workers' first reports wait for the main thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    trans_.reset();
    QCoreApplication::processEvents();  // reports given up must not run against a dead object
    SUCCEED();
}

TEST_P(ClientTrans, PortThatCannotBeCreatedRaises) {
    Set("VSPDir", qPrintable(dir_.file("missing")));
    EXPECT_THROW(Start(UnusedPort()), ZelkError);
}

TEST_P(ClientTrans, PortAboveTcpRangeGivesAClearConnectError) {
    ASSERT_TRUE(Start(70000));
    ASSERT_TRUE(WaitUntil([&] { return ev_.has(tet_errorConnect); }));
    ASSERT_FALSE(ev_.texts.empty());
    EXPECT_FALSE(ev_.texts.front().isEmpty()) << "the event names the reason";
}

INSTANTIATE_TEST_SUITE_P(Both, ClientTrans, ::testing::Values(0, 1), Name);

// --- behaviour that differs between the two implementations ---

class RawClient : public ClientTrans {};
class BlockingClient : public ClientTrans {};

TEST_P(RawClient, DataWhileThePortIsClosed) {
    struct Case {
        const char* bufMode;
        const char* expect;
    } cases[] = {{"0", "after"}, {"1", "beforeafter"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("WhenVSPCloseBufMode=") + c.bufMode);
        GGlobalSet.WhenVSPCloseBufMode = std::atoi(c.bufMode);
        Peer peer(false);
        ASSERT_TRUE(peer.Start());
        ev_ = {};
        ASSERT_TRUE(Start(peer.port()));
        ASSERT_TRUE(WaitUntil([&] { return peer.connected() && ev_.has(tet_Connected); }));
        ASSERT_TRUE(peer.Send("before"));
        if (GGlobalSet.WhenVSPCloseBufMode == 0) {
            ASSERT_TRUE(WaitUntil([&] { return trans_->NetInBytes() >= 6; })) << "read and dropped";
        }
        App app(Link());
        ASSERT_TRUE(app.ok());
        ASSERT_TRUE(WaitUntil([&] { return trans_->VSPisOpen(); }));
        ASSERT_TRUE(peer.Send("after"));
        EXPECT_EQ(app.Read(std::strlen(c.expect), 3000), c.expect);
        app.Close();
        trans_.reset();
    }
}

TEST_P(RawClient, HeldBackDataGoesOutWholeOnceConnectedInFrames) {
    GGlobalSet.STNbufferMode = 1;
    Set("RetryCntLev", "1");
    Set("tryCntWhenCreate", "0");
    Peer peer(false);
    const int port = UnusedPort();
    ASSERT_TRUE(Start(port));
    std::vector<int> blocks;
    std::mutex m;
    trans_->SetTrackHooks({}, [&](TBaseTransClass*, uint8_t, const QString&, int count, const char*) {
        std::lock_guard lock(m);
        blocks.push_back(count);
    });
    // The hook writes into this test's locals: it goes before they do, however the test ends.
    struct Unhook {
        TBaseMasterTransClass* trans;
        ~Unhook() { trans->ClearTrackHooks(); }
    } unhook{trans_.get()};
    App app(Link());
    ASSERT_TRUE(app.ok());
    const std::string data = Pattern(20000, 3);
    ASSERT_TRUE(app.Write(data));
    ASSERT_TRUE(WaitUntil([&] { return ev_.has(tet_TryReConnect); }, 5000));
    EXPECT_EQ(trans_->SerialInBytes(), 0) << "nothing is taken from the port while not connected";
    // All of it waits in the port before the connection comes, so the frames do not depend on
    // how fast the pty hands it over on a loaded machine.
    ASSERT_TRUE(WaitUntil([&] { return trans_->Port()->RxCount() >= static_cast<int>(data.size()); }, 5000))
        << trans_->Port()->RxCount();
    ASSERT_TRUE(peer.Start(port));
    ASSERT_TRUE(WaitUntil([&] { return peer.received().size() >= data.size(); }, 10000))
        << peer.received().size() << " in=" << trans_->SerialInBytes() << " out=" << trans_->NetOutBytes()
        << " conns=" << peer.connections() << " events=" << ev_.tcp.size();
    EXPECT_TRUE(peer.received() == data);
    // A block is reported once it is sent, which may be after the peer has it.
    const auto reported = [&] {
        std::lock_guard lock(m);
        size_t sum = 0;
        for (int b : blocks) sum += static_cast<size_t>(b);
        return sum;
    };
    EXPECT_TRUE(WaitUntil([&] { return reported() >= data.size(); }, 5000)) << reported();
    std::lock_guard lock(m);
    EXPECT_EQ(blocks, (std::vector<int>{16384, 3616}));
}

TEST_P(RawClient, KeepConnectTwoConnectsWhileThePortIsClosed) {
    GGlobalSet.enKeepConnect = 2;
    const int port = UnusedPort();
    ASSERT_TRUE(Start(port));
    ASSERT_TRUE(WaitUntil([&] { return ev_.has(tet_errorConnect); }));
    Peer peer(true);
    ASSERT_TRUE(peer.Start(port));
    ASSERT_TRUE(WaitUntil([&] { return ev_.has(tet_Connected); }, 10000)) << "no application needed";
    EXPECT_FALSE(trans_->VSPisOpen());
    // A healthy connection is kept, not re-made every cycle (the peer may accept after the
    // client has seen the connection).
    ASSERT_TRUE(WaitUntil([&] { return peer.connections() >= 1; }));
    const int made = peer.connections();
    WaitUntil([] { return false; }, 300);
    EXPECT_EQ(peer.connections(), made);
    App app(Link());
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(app.Write("two"));
    EXPECT_EQ(app.Read(3), "two");
}

INSTANTIATE_TEST_SUITE_P(Raw, RawClient, ::testing::Values(1), Name);

TEST_P(BlockingClient, MoreThanOneBlockWaitingArrivesWhole) {
    Peer peer(false);
    ASSERT_TRUE(peer.Start());
    ASSERT_TRUE(Start(peer.port()));
    App app(Link());
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(WaitUntil([&] { return peer.connected() && trans_->VSPisOpen(); }));
    const std::string data = Pattern(50000, 9);
    ASSERT_TRUE(peer.Send(data));
    const std::string got = app.Read(data.size());
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST_P(BlockingClient, KeepConnectOneReconnectsOnlyForData) {
    GGlobalSet.enKeepConnect = 1;
    const int port = UnusedPort();
    ASSERT_TRUE(Start(port));
    // The start's own attempt (the peer is not there yet) has failed before the peer comes up.
    ASSERT_TRUE(WaitUntil([&] { return ev_.has(tet_errorConnect); })) << Dump();
    App app(Link());
    ASSERT_TRUE(app.ok());
    Peer peer(false);
    ASSERT_TRUE(peer.Start(port));
    // Nothing to send: no connection is made.
    for (int i = 0; i < 20; ++i) {
        WaitUntil([] { return false; }, 10);
    }
    EXPECT_EQ(peer.connections(), 0);
    ASSERT_TRUE(app.Write("first"));
    ASSERT_TRUE(WaitUntil([&] { return peer.received() == "first"; }, 5000)) << peer.received();
    EXPECT_EQ(peer.connections(), 1);
}

TEST_P(BlockingClient, UnknownKeepConnectValueActsAsZero) {
    GGlobalSet.enKeepConnect = 7;
    const int port = UnusedPort();
    ASSERT_TRUE(Start(port));
    App app(Link());
    ASSERT_TRUE(app.ok());
    Peer peer(true);
    ASSERT_TRUE(peer.Start(port));
    ASSERT_TRUE(WaitUntil([&] { return peer.connected(); }, 5000)) << "re-made while the port is open";
}

INSTANTIATE_TEST_SUITE_P(Blocking, BlockingClient, ::testing::Values(0), Name);
