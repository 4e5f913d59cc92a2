/*
 * Runs the TCP client against real loopback sockets. Most tests build a Link, then use the raw
 * peer descriptor to write, close, reset or stay silent, and check what the client reports. The
 * client is driven by polling: the tests alternate WaitReadable(), Connected() and TakeInput()
 * inside WaitUntil, because Connected() is also the call that pulls arriving bytes into the input
 * buffer and notices a lost peer. Failures are checked through ZelkError, LastError() and a
 * Socket() of -1.
 */
#include "net/tcpclient.h"

#include "core/error.h"
#include "testing/looppeer.h"
#include "testing/testsupport.h"

#include <gtest/gtest.h>
#include <functional>
#include <thread>

using namespace zelk;
using namespace zelk::testpeer;
using zelk::testing::WaitUntil;

namespace {

// A client connected to a fresh loopback listener, with the accepted peer socket.
struct Link {
    Fd listener;
    Fd peer;
    TZELKTcpClient client;
    int port = 0;

    // Connects before it accepts, all in one thread: the kernel finishes the handshake into the
    // listener's queue of 8, so Connect() can return before AcceptOne() runs. A failed connect
    // throws out of the constructor, while a failed accept shows only as a negative peer
    // descriptor, so tests check that first.
    explicit Link(int peerRcvbuf = 0) {
        listener = BindLoopback(port, 8, peerRcvbuf);
        client.SetHost(QStringLiteral("127.0.0.1"));
        client.SetPort(port);
        client.SetConnectTimeout(2000);
        client.Connect();
        peer = AcceptOne(listener.get());
    }
};

// Drives Connected() until `want` bytes sit in the input buffer, waiting on the socket between.
bool FillInput(TZELKTcpClient& c, int want) {
    // The result of WaitReadable() is ignored on purpose, as it only keeps the loop from spinning.
    // One pass may bring more than `want` bytes, so a caller that needs an exact size checks it
    // afterwards.
    return WaitUntil([&] {
        c.WaitReadable(20);
        c.Connected();
        return c.InputSize() >= want;
    });
}

// Turns the expected exception into its text. An empty result means the connect succeeded;
// exceptions of other types pass through.
QString ConnectError(TZELKTcpClient& c) {
    try {
        c.Connect();
    } catch (const ZelkError& e) {
        return e.message();
    }
    return {};
}

}  // namespace

TEST(TcpClientConnect, ConnectsByAddressAndByName) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
        int port = 0;
        Fd listener = BindLoopback(port);
        TZELKTcpClient c;
        c.SetHost(QString::fromLatin1(host));
        c.SetPort(port);
        c.SetConnectTimeout(2000);
        EXPECT_EQ(c.Socket(), -1);
        ASSERT_NO_THROW(c.Connect()) << host;
        EXPECT_GE(c.Socket(), 0);
        EXPECT_TRUE(c.Connected());
        EXPECT_TRUE(c.LastError().isEmpty());
        Fd peer = AcceptOne(listener.get());
        EXPECT_GE(peer.get(), 0) << host;
        EXPECT_THROW(c.Connect(), ZelkError);  // already connected
        // The refused second Connect() must leave the first connection in place.
        EXPECT_GE(c.Socket(), 0);
    }
}

TEST(TcpClientConnect, FailuresNameTheReasonAndLeaveNoSocket) {
    int refusedPort = 0;
    // Kept in scope for the whole test, so no other program can take the port and start listening
    // on it.
    Fd bound = BindLoopback(refusedPort, -1);  // bound, not listening
    struct Case {
        QString host;
        int port;
        const char* reason;
    } cases[] = {
        {"127.0.0.1", refusedPort, "refused"},
        {"127.0.0.1", 70000, "65535"},  // accepted by the line rule, never wrapped to 4464
        {"127.0.0.1", 0, "65535"},
        {"127.0.0.1", -5, "65535"},
        {"", refusedPort, "not known"},
    };
    for (const Case& c : cases) {
        TZELKTcpClient client;
        client.SetHost(c.host);
        client.SetPort(c.port);
        client.SetConnectTimeout(2000);
        const QString text = ConnectError(client);
        // Only a fragment is compared, without regard to case, so the rest of the wording may
        // change.
        EXPECT_TRUE(text.contains(QLatin1String(c.reason), Qt::CaseInsensitive)) << text.toStdString();
        // The port must appear as it was set, so 70000 and -5 are reported as such and not as a
        // wrapped value.
        EXPECT_TRUE(text.contains(QString::number(c.port))) << text.toStdString();
        EXPECT_EQ(client.LastError(), text);
        EXPECT_EQ(client.Socket(), -1);
        EXPECT_FALSE(client.Connected());
    }
}

TEST(TcpClientConnect, HandshakeThatNeverCompletesTimesOut) {
    int port = 0;
    Fd listener = BindLoopback(port, 0);
    // Fill the accept queue of backlog 0; later SYNs get no answer.
    TZELKTcpClient first;
    first.SetHost(QStringLiteral("127.0.0.1"));
    first.SetPort(port);
    first.SetConnectTimeout(2000);
    // This connection is never accepted and `first` stays in scope, so it holds its place in the
    // queue while the second client tries.
    ASSERT_NO_THROW(first.Connect());

    TZELKTcpClient c;
    c.SetHost(QStringLiteral("127.0.0.1"));
    c.SetPort(port);
    c.SetConnectTimeout(300);
    const QString text = ConnectError(c);
    // Whether a connect beyond the backlog stalls is up to the kernel; if it completes, there is
    // no timeout to test.
    if (text.isEmpty()) GTEST_SKIP() << "the kernel completed a connect beyond the backlog";
    EXPECT_TRUE(text.contains(QLatin1String("timed out"), Qt::CaseInsensitive)) << text.toStdString();
    EXPECT_EQ(c.Socket(), -1);
}

// End of stream closes the socket but not the buffer. With "hello", Socket() becomes -1 while
// InputSize() is 5 and Connected() is still true; TakeInput(100) returns the 5 bytes, and only
// then does Connected() turn false.
TEST(TcpClientPeerGone, EndOfStreamKeepsWhatArrivedFirst) {
    struct Case {
        const char* name;
        std::string data;
        bool checkFirst;  // run the graceful-disconnect check before reading
    } cases[] = {
        {"data then close", "hello", false},
        {"data then close, checked first", "hello", true},
        {"close alone", "", false},
        {"close alone, checked first", "", true},
    };
    for (const Case& c : cases) {
        Link l;
        ASSERT_GE(l.peer.get(), 0);
        ASSERT_TRUE(WriteAll(l.peer.get(), c.data));
        l.peer.reset();
        if (c.checkFirst) {
            // The check never eats data: it may close only when nothing is left to read.
            ASSERT_TRUE(WaitUntil([&] { return l.client.WaitReadable(20); }));
            // Both kinds of case wake the wait above: "hello" because data is there, the empty one
            // because end of stream also makes a socket readable. Only the empty one may count as
            // gone.
            const bool gone = l.client.CheckForGracefulDisconnect();
            EXPECT_EQ(gone, c.data.empty()) << c.name;
        }
        // Connected() is called here for its reading, not its answer, which stays true while bytes
        // wait; the closed socket is the sign that the end was seen.
        ASSERT_TRUE(WaitUntil([&] { l.client.Connected(); return l.client.Socket() < 0; })) << c.name;
        EXPECT_EQ(l.client.InputSize(), static_cast<int>(c.data.size())) << c.name;
        EXPECT_EQ(l.client.Connected(), !c.data.empty()) << c.name;  // true while bytes wait
        EXPECT_EQ(l.client.TakeInput(100).toStdString(), c.data) << c.name;
        EXPECT_FALSE(l.client.Connected()) << c.name;
        EXPECT_TRUE(l.client.CheckForGracefulDisconnect()) << c.name;
        EXPECT_TRUE(l.client.LastError().contains(QLatin1String("closed by the peer"))) << c.name;
        EXPECT_THROW(l.client.Send("x", 1), ZelkError) << c.name;
    }
}

TEST(TcpClientPeerGone, ResetIsFoundByEitherCheck) {
    struct Case {
        const char* name;
        std::function<bool(TZELKTcpClient&)> check;  // true once the loss is seen
    } cases[] = {
        {"connected test", [](TZELKTcpClient& c) { return !c.Connected(); }},
        {"graceful-disconnect check", [](TZELKTcpClient& c) { return c.CheckForGracefulDisconnect(); }},
    };
    for (const Case& c : cases) {
        Link l;
        ASSERT_GE(l.peer.get(), 0);
        ResetClose(l.peer);
        ASSERT_TRUE(WaitUntil([&] { return c.check(l.client); })) << c.name;
        EXPECT_EQ(l.client.Socket(), -1) << c.name;
        EXPECT_TRUE(l.client.LastError().contains(QLatin1String("reset"), Qt::CaseInsensitive))
            << l.client.LastError().toStdString();
    }
}

TEST(TcpClientPeerGone, SendToAResetPeerRaisesAndCloses) {
    Link l;
    ASSERT_GE(l.peer.get(), 0);
    ResetClose(l.peer);
    // Waits until the reset has reached the client, since an earlier Send() could still be taken
    // by the kernel and succeed. Connected() is not used for the wait because it would close the
    // socket before Send() meets the reset.
    ASSERT_TRUE(WaitUntil([&] { return l.client.WaitReadable(20); }));
    EXPECT_THROW(l.client.Send(QByteArray(1000, 'a')), ZelkError);
    EXPECT_EQ(l.client.Socket(), -1);
    EXPECT_FALSE(l.client.LastError().isEmpty());
}

TEST(TcpClientSend, PeerThatNeverReadsMakesSendWaitThenReport) {
    // Part of the block goes out, then nothing: the connection cannot be framed any more.
    {
        Link l(4096);
        ASSERT_GE(l.peer.get(), 0);
        l.client.SetSendTimeout(200);
        // 16 << 20 is 16777216 bytes, meant to exceed what both ends' socket buffers hold, so the
        // send stops partway.
        const QByteArray block = QByteArray::fromStdString(Pattern(16 << 20, 5));
        try {
            l.client.Send(block);
            ADD_FAILURE() << "a 16 MiB block cannot fit into a peer that never reads";
        } catch (const ZelkError& e) {
            EXPECT_TRUE(e.message().contains(QLatin1String("took no data"))) << e.message().toStdString();
        }
        EXPECT_EQ(l.client.Socket(), -1);
    }
    // Nothing of the block goes out: the stream is intact and the connection stays.
    {
        Link l(4096);
        ASSERT_GE(l.peer.get(), 0);
        l.client.SetSendTimeout(100);
        const std::string filler(65536, 'f');
        // Fills the buffers past the client, straight on its descriptor, until a non-blocking send
        // takes nothing. The 4 bytes of "tail" then find no room at all, which sets this case
        // apart from the partial send above.
        while (::send(l.client.Socket(), filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
        EXPECT_THROW(l.client.Send("tail", 4), ZelkError);
        EXPECT_GE(l.client.Socket(), 0);
        EXPECT_TRUE(l.client.Connected());
    }
}

TEST(TcpClientSend, DisconnectDeliversEverythingSentThenEndOfStream) {
    for (bool notifyPeer : {true, false}) {
        Link l;
        ASSERT_GE(l.peer.get(), 0);
        const std::string block = Pattern(300000, 6);
        std::string got;
        // Reads on its own thread, so Send() can go on if the block outgrows the socket buffers.
        // It stops at the block's size, leaving the end of stream for the later check.
        std::thread reader([&] { got = ReadUpTo(l.peer.get(), block.size()); });
        l.client.Send(block.data(), static_cast<int>(block.size()));
        l.client.Disconnect(notifyPeer);
        // Joined before `got` is compared, as the thread writes to it.
        reader.join();
        EXPECT_EQ(l.client.Socket(), -1);
        // Compared inside EXPECT_TRUE so that a failure prints the length and not 300000 bytes.
        EXPECT_TRUE(got == block) << "notify " << notifyPeer << ": " << got.size() << " bytes";
        EXPECT_TRUE(SeesEndOfStream(l.peer.get())) << "notify " << notifyPeer;
        l.client.Disconnect(notifyPeer);  // twice is harmless
    }
}

TEST(TcpClientInput, MoreThanOneBlockWaitingArrivesWhole) {
    Link l;
    ASSERT_GE(l.peer.get(), 0);
    const std::string sent = Pattern(40000, 7);
    ASSERT_TRUE(WriteAll(l.peer.get(), sent));
    ASSERT_TRUE(FillInput(l.client, 40000));
    EXPECT_EQ(l.client.InputSize(), 40000);

    char first[16384];
    EXPECT_EQ(l.client.TakeInput(first, 16384), 16384);
    EXPECT_EQ(std::string(first, 16384), sent.substr(0, 16384));
    EXPECT_EQ(l.client.InputSize(), 40000 - 16384);
    // The count is an upper bound: asking for 100000 returns the 23616 bytes left after the first
    // 16384.
    EXPECT_EQ(l.client.TakeInput(100000).toStdString(), sent.substr(16384));
    EXPECT_EQ(l.client.InputSize(), 0);

    ASSERT_TRUE(WriteAll(l.peer.get(), "drop me"));
    ASSERT_TRUE(FillInput(l.client, 7));
    l.client.ClearInput();
    EXPECT_EQ(l.client.InputSize(), 0);
    EXPECT_TRUE(l.client.Connected());
}

TEST(TcpClientInput, LimitHoldsBytesBackWithoutLosingAny) {
    Link l;
    ASSERT_GE(l.peer.get(), 0);
    l.client.SetInputLimit(4096);
    l.client.SetRecvBufferSize(1000);
    const std::string sent = Pattern(50000, 8);
    ASSERT_TRUE(WriteAll(l.peer.get(), sent));
    std::string got;
    ASSERT_TRUE(WaitUntil([&] {
        l.client.WaitReadable(20);
        l.client.Connected();
        // Checked before each take, when the buffer is at its fullest. Taking at most 3000 a round
        // makes room for more, so 50000 bytes need at least 17 rounds.
        EXPECT_LE(l.client.InputSize(), 4096);
        got += l.client.TakeInput(3000).toStdString();
        return got.size() >= sent.size();
    }));
    EXPECT_TRUE(got == sent);
}

TEST(TcpClientData, OneMebibyteEachWayAtOnce) {
    Link l;
    ASSERT_GE(l.peer.get(), 0);
    l.client.SetSendBufferSize(16384);
    l.client.SetRecvBufferSize(16384);
    const std::string up = Pattern(1 << 20, 9);
    const std::string down = Pattern(1 << 20, 10);

    std::string peerGot;
    // The peer reads and writes on separate threads, because if both ends only sent, full buffers
    // would block them both.
    std::thread peerReader([&] { peerGot = ReadUpTo(l.peer.get(), up.size(), 20000); });
    std::thread peerWriter([&] { WriteAll(l.peer.get(), down); });

    std::string clientGot;
    size_t offset = 0;
    const bool done = WaitUntil(
        [&] {
            // Sends one block a round, 64 in all for 1048576 bytes, and still reads after each, so
            // the peer's writer keeps moving. Waiting starts only once the upload is done.
            if (offset < up.size()) {
                const size_t n = std::min<size_t>(16384, up.size() - offset);
                l.client.Send(up.data() + offset, static_cast<int>(n));
                offset += n;
            } else {
                l.client.WaitReadable(20);
            }
            l.client.Connected();
            clientGot += l.client.TakeInput(16384).toStdString();
            return offset == up.size() && clientGot.size() >= down.size();
        },
        20000);
    peerWriter.join();
    peerReader.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(clientGot == down) << clientGot.size() << " bytes";
    EXPECT_TRUE(peerGot == up) << peerGot.size() << " bytes";
}

TEST(TcpClientWait, WaitReadableNeedsASocketAndWakesOnData) {
    TZELKTcpClient idle;
    EXPECT_FALSE(idle.WaitReadable(10));

    Link l;
    ASSERT_GE(l.peer.get(), 0);
    // An open but quiet connection gives false just as a missing socket does, so false alone does
    // not mean the peer is gone.
    EXPECT_FALSE(l.client.WaitReadable(20));
    std::thread writer([&] { WriteAll(l.peer.get(), "ping"); });
    // 5000 is only the upper limit; the arriving "ping" ends the wait early.
    EXPECT_TRUE(l.client.WaitReadable(5000));
    writer.join();
}
