/*
 * Tests the socket layer: the text checks for addresses, ports and line settings, the error texts,
 * and the socket calls themselves, run against real loopback connections. The table tests walk an
 * array of cases. Many connection tests build a SockLink, act on its peer end and look at the
 * other end through SockPoll, SockReceive or SockSendAll; since the kernel delivers
 * asynchronously, they wait with WaitUntil or SockWaitReadable before they check. The keep-alive
 * tests put a temporary ini file behind GConfig and read the resulting options back from the
 * socket.
 */
#include "net/sockets.h"

#include "core/globals.h"
#include "core/inistore.h"
#include "testing/looppeer.h"
#include "testing/testsupport.h"

#include <condition_variable>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/eventfd.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <thread>

using namespace zelk;
using namespace zelk::testpeer;
using zelk::testing::TempDir;
using zelk::testing::WaitUntil;

namespace {

// Closes a socket-layer socket at the end of a test, whatever the test left in it.
struct SockGuard {
    int s = kInvalidSocket;
    // SockClose on an invalid socket only returns a failed result, so the guard may also end with
    // a socket that was never opened or is already closed.
    ~SockGuard() { SockClose(s); }
};

// Connects through the socket layer and waits for the handshake.
int ConnectedSock(int port) {
    int s = kInvalidSocket;
    // The address goes in as the dotted third argument with the host left empty, the other way
    // round from TZELKTcpClient, which passes host_ and no address.
    const TSockResult r = SockConnect(s, QString(), QStringLiteral("127.0.0.1"), 500, port);
    if (!r.ok) return kInvalidSocket;
    // SockClose also sets s to kInvalidSocket, so a handshake that does not finish reaches the
    // caller as an invalid socket through the same return.
    if (!WaitUntil([&] { return SockPoll(s).writable; })) SockClose(s);
    return s;
}

// A socket-layer socket connected to a fresh loopback listener, with the accepted peer.
struct SockLink {
    Fd listener;
    SockGuard g;
    Fd peer;
    explicit SockLink(int peerRcvbuf = 0) {
        int port = 0;
        // The port starts at 0 and comes back as the one the listener was bound to, which the
        // connect below needs.
        listener = BindLoopback(port, 8, peerRcvbuf);
        g.s = ConnectedSock(port);
        if (g.s >= 0) peer = AcceptOne(listener.get());
    }
    // A constructor cannot use ASSERT macros, so a failed setup only leaves one of the two ends
    // invalid. Each test that builds a SockLink has to assert ok() before it uses the sockets.
    bool ok() const { return g.s >= 0 && peer.get() >= 0; }
};

}  // namespace

TEST(SocketTextChecks, IsValidIPByMode) {
    struct Case {
        const char* text;
        int mode;
        bool valid;
    } cases[] = {
        {"10.0.0.0", 0, false},          // last part 0
        {"10.1.1.255", 0, false},        // a part 255
        {"1..2.3.4", 0, true},           // the empty part is dropped
        {"192.168.1.10", 0, true},
        {" 192. 168.1.10", 0, true},     // blanks at the start of a part skipped
        {"0.1.2.3", 0, false},           // first part 0
        {"1.2.3", 0, false},
        {"1.2.3.4.5", 0, true},          // more than four parts go through the same tests
        {"256.1.1.1", 0, false},
        {"1.2.3.-4", 0, false},
        {"a.b.c.d", 0, false},
        {"", 0, false},
        {"10.1.1.255", 1, true},
        {"1.2.3", 1, false},
        {"0.0.0.0", 1, true},
        {"255.255.255.255", 1, true},
        {"10.0.0.0", 1, true},
        {"0.1.2.3", 4, false},
        {"255.255.255.255", 4, true},
        {"192.168.1.255", 4, true},
        {"255.255.255.0", 2, true},
        {"255.255.255.255", 2, false},
        {"0.0.0.0", 2, false},
        {"10.0.0.0", 5, false},
        {"10.1.1.255", 5, false},
        {"1.2.3.4", 5, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsValidIP(QString::fromLatin1(c.text), c.mode), c.valid) << c.text << " mode " << c.mode;
}

// The text check is wider than the range of real ports: 70000 and 999999 pass and 1000000 does
// not. The limit of 65535 is enforced later, by SockConnect.
TEST(SocketTextChecks, IsValidPortRange) {
    struct Case {
        const char* text;
        bool valid;
        int port;
    } cases[] = {
        {"0", false, 0},    {"1000000", false, 0}, {"999999", true, 999999}, {"1", true, 1},
        {"65535", true, 65535}, {"70000", true, 70000}, {"-1", false, 0}, {"12a", false, 0},
        {"", false, 0},     {" 80", true, 80},
    };
    for (const Case& c : cases) {
        // No case expects -7, so a check that leaves the output unwritten shows up; refused text
        // has to set the port to 0.
        int port = -7;
        EXPECT_EQ(IsValidPort(QString::fromLatin1(c.text), port), c.valid) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(SocketTextChecks, ParseIPPortSplitsAndChecks) {
    struct Case {
        const char* text;
        int mode;
        bool valid;
        const char* address;
        int port;
    } cases[] = {
        {"1.2.3.4:", 0, false, "", 0},          // colon and no port
        {"myhost:8080", 5, true, "myhost", 8080},
        {"myhost:8080", 0, false, "", 0},
        {"1.2.3.4:80", 0, true, "1.2.3.4", 80},
        {" 1.2.3.4 : 80 ", 0, true, "1.2.3.4", 80},
        {"1.2.3.4", 0, false, "", 0},
        {":80", 5, false, "", 0},
        {"1.2.3.4:0", 0, false, "", 0},
        {"1.2.3.4:70000", 0, true, "1.2.3.4", 70000},
        {"10.1.1.255:9000", 1, true, "10.1.1.255", 9000},
        {"10.1.1.255:9000", 0, false, "", 0},
        {"\"my:host\":81", 5, true, "my:host", 81},  // a colon inside quotes does not split
    };
    for (const Case& c : cases) {
        QString address = QStringLiteral("stale");
        int port = -7;
        EXPECT_EQ(ParseIPPort(QString::fromLatin1(c.text), address, port, c.mode), c.valid) << c.text;
        EXPECT_EQ(address, QString::fromLatin1(c.address)) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

// Each refused row breaks a single field. The last row sets the lower bounds: a baud rate of 1 is
// enough, and the other three fields may be 0.
TEST(SocketTextChecks, LineParamsValid) {
    struct Case {
        int baud, stop, parity, data;
        bool valid;
    } cases[] = {
        {9600, 0, 0, 8, true}, {0, 0, 0, 8, false}, {9600, -1, 0, 8, false},
        {9600, 0, -1, 8, false}, {9600, 0, 0, -1, false}, {1, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        TVSPInfo info;
        info.BaudRate = c.baud;
        info.StopBits = c.stop;
        info.Parity = c.parity;
        info.DataBits = c.data;
        EXPECT_EQ(LineParamsValid(info), c.valid) << c.baud << " " << c.stop << " " << c.parity << " " << c.data;
    }
}

// Lookup codes and errno values share one int, which works because glibc makes the EAI_ codes
// negative. An empty format selects the form with code and name in brackets, and a code without a
// name gives empty text instead of empty brackets.
TEST(SocketErrors, NamesAndFormats) {
    struct Case {
        int code;
        const char* format;
        QString expected;
    } cases[] = {
        {ECONNREFUSED, "", QStringLiteral("Error: [%1] - [ConnRefused]").arg(ECONNREFUSED)},
        {EINPROGRESS, "%s", "InProgress"},
        {EWOULDBLOCK, "%s", "WouldBlock"},
        {ETIMEDOUT, "%d=%s %%", QStringLiteral("%1=TimedOut %").arg(ETIMEDOUT)},
        {EAI_NONAME, "%s", "Host Not Found"},
        {EAI_AGAIN, "%s", "Host not found - try again"},
        {EPIPE, "", ""},            // no name: nothing
        {0, "%s", ""},
        {ECONNRESET, "%x %s %", "%x ConnReset %"},  // unknown directives stay as they are
    };
    for (const Case& c : cases)
        EXPECT_EQ(SockErrorName(c.code, QString::fromLatin1(c.format)), c.expected) << c.code;
}

// Only one telling word is looked for in each text, because the full wording of errno and lookup
// messages belongs to the C library.
TEST(SocketErrors, SystemMessagesAreTrimmedAndSayWhat) {
    struct Case {
        int code;
        const char* word;
    } cases[] = {
        {ECONNREFUSED, "refused"}, {ETIMEDOUT, "timed out"}, {ECONNRESET, "reset"},
        {kSockErrPortRange, "65535"}, {EAI_NONAME, "not known"},
    };
    for (const Case& c : cases) {
        const QString text = SockSystemMessage(c.code);
        EXPECT_TRUE(text.contains(QLatin1String(c.word), Qt::CaseInsensitive)) << text.toStdString();
        // Has to stop the test here, since back() on an empty string is not allowed. In the next
        // check a last character below '!' is a blank or a control character, such as a line end
        // left on the message.
        ASSERT_FALSE(text.isEmpty());
        EXPECT_FALSE(text.endsWith(QLatin1Char('.')) || text.back().unicode() < '!') << text.toStdString();
    }
    EXPECT_EQ(SockErrorText(ECONNREFUSED, QStringLiteral("connect")),
              QStringLiteral("Socket error: Error: [%1] - [ConnRefused], on API 'connect'").arg(ECONNREFUSED));
    // EPIPE has no short name in SockErrorName, so the full text has to carry the system message
    // to say anything about the cause.
    EXPECT_TRUE(SockErrorText(EPIPE, QStringLiteral("send")).contains(SockSystemMessage(EPIPE)));
}

TEST(SocketCalls, CreateMakesNonBlockingCloseOnExecSockets) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        SockGuard g;
        const TSockResult r = SockCreate(g.s, type, 0);
        ASSERT_TRUE(r.ok) << r.text.toStdString();
        EXPECT_EQ(r.socket, g.s);
        // O_NONBLOCK is a status flag of the open socket and FD_CLOEXEC a flag of the descriptor,
        // hence the two different fcntl queries. Without the second flag, a program started from
        // this process would inherit the socket and could hold the connection open.
        EXPECT_TRUE(::fcntl(g.s, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(::fcntl(g.s, F_GETFD) & FD_CLOEXEC);
        int domain = 0;
        socklen_t len = sizeof domain;
        ::getsockopt(g.s, SOL_SOCKET, SO_DOMAIN, &domain, &len);
        EXPECT_EQ(domain, AF_INET);
    }
}

TEST(SocketCalls, CloseLeavesVariableInvalid) {
    int s = kInvalidSocket;
    TSockResult r = SockClose(s);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, QStringLiteral("Not a valid Socket"));
    EXPECT_EQ(s, kInvalidSocket);

    ASSERT_TRUE(SockCreate(s, SOCK_STREAM, 0).ok);
    // SockClose overwrites s, so the number is kept to ask the kernel about it afterwards.
    const int fd = s;
    r = SockClose(s);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(s, kInvalidSocket);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // really closed
}

// Cut to 16 bits, 70000 would dial port 4464 and 65536 would become port 0. Every refusal must
// name its reason and leave the variable without a socket, so the caller has nothing to close.
TEST(SocketCalls, ConnectRejectsWhatCannotBeDialled) {
    struct Case {
        const char* address;
        int port;
        int error;
    } cases[] = {
        {"127.0.0.1", 70000, kSockErrPortRange},  // accepted by the line rule, never wrapped
        {"127.0.0.1", 65536, kSockErrPortRange},
        {"127.0.0.1", 0, kSockErrPortRange},
        {"127.0.0.x", 80, EINVAL},
    };
    for (const Case& c : cases) {
        int s = kInvalidSocket;
        const TSockResult r = SockConnect(s, QString(), QString::fromLatin1(c.address), 500, c.port);
        EXPECT_FALSE(r.ok) << c.port;
        EXPECT_EQ(r.error, c.error) << c.port;
        EXPECT_EQ(s, kInvalidSocket) << c.port;
        EXPECT_FALSE(r.text.isEmpty());
    }
    int s = kInvalidSocket;
    EXPECT_TRUE(SockConnect(s, QString(), "127.0.0.1", 500, 70000).text.contains("65535"));
}

TEST(SocketCalls, ConnectRefusedLeavesNoSocketOrReportsOnPoll) {
    int port = 0;
    Fd closedPort = BindLoopback(port, -1);  // bound, not listening: refused
    ASSERT_GE(closedPort.get(), 0);
    SockGuard g;
    const TSockResult r = SockConnect(g.s, QString(), "127.0.0.1", 500, port);
    // Loopback can refuse inside the connect call itself. SockConnect must then have closed the
    // socket it made, since the caller sees only the failed result.
    if (!r.ok) {
        EXPECT_EQ(r.error, ECONNREFUSED);
        EXPECT_EQ(g.s, kInvalidSocket);
        return;
    }
    // This kernel reports the refusal after the call: the poll must show it as an error,
    // never as a writable connection.
    TSockPollResult p;
    // Waiting for either flag lets a wrong writable result fail at the checks below instead of
    // running into the time limit.
    ASSERT_TRUE(WaitUntil([&] { p = SockPoll(g.s); return p.error || p.writable; }));
    EXPECT_TRUE(p.error);
    // Linux raises POLLOUT together with POLLERR on a refused connect, so SockPoll has to let the
    // error win. Otherwise a loop that waits for writability would take the refusal for a
    // connection.
    EXPECT_FALSE(p.writable);
    EXPECT_EQ(p.lastError, ECONNREFUSED);
}

TEST(SocketCalls, ConnectInProgressIsOkAndPollsAsPending) {
    int port = 0;
    Fd listener = BindLoopback(port, 0);
    ASSERT_GE(listener.get(), 0);
    // The first connect fills the accept queue of backlog 0; the next one has to wait.
    SockGuard first;
    first.s = ConnectedSock(port);
    ASSERT_GE(first.s, 0);

    SockGuard pending;
    const TSockResult r = SockConnect(pending.s, QString(), "127.0.0.1", 500, port);
    ASSERT_TRUE(r.ok) << r.text.toStdString();
    ASSERT_GE(pending.s, 0);
    const TSockPollResult p = SockPoll(pending.s);
    if (p.writable) GTEST_SKIP() << "the kernel completed a connect beyond the backlog";
    // A pending connect is neither writable nor failed, although lastError already holds
    // EINPROGRESS. Callers must go by the error flag and not by a non-zero lastError.
    EXPECT_FALSE(p.error);
    EXPECT_EQ(p.lastError, EINPROGRESS);
    EXPECT_FALSE(SockWritable(pending.s));
}

TEST(SocketCalls, ConnectedSocketPollsWritableWithLargeBuffers) {
    SockLink l;
    ASSERT_TRUE(l.ok());
    const int s = l.g.s;
    const TSockPollResult p = SockPoll(s);
    EXPECT_TRUE(p.writable);
    EXPECT_FALSE(p.readable);
    EXPECT_FALSE(p.error);
    EXPECT_EQ(p.result, 1);
    EXPECT_TRUE(SockWritable(s));

    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    ::getsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len);
    // A request for 65536 bytes therefore reads back as 131072.
    EXPECT_GE(sndbuf, 131072);  // the kernel doubles what it was asked for
}

// SockReceive has three outcomes to keep apart: a positive count, 0 for the end of the stream, and
// -1 with the errno in error. If EAGAIN came back as 0, a peer that is merely quiet would look
// closed.
TEST(SocketCalls, ReceiveDeliversAtMostTheBufferAndTellsNothingFromClosed) {
    SockLink l;
    ASSERT_TRUE(l.ok());
    const int s = l.g.s;
    Fd& peer = l.peer;

    // More than one read of 16384 bytes can take, so the data comes out as 16384 and then 3616
    // bytes.
    const std::string sent = Pattern(20000, 1);
    ASSERT_TRUE(WriteAll(peer.get(), sent));
    int pending = 0;
    // Waits for all 20000 bytes, because they may arrive in several pieces and an early read would
    // return a smaller count than the checks expect.
    ASSERT_TRUE(WaitUntil([&] { return SockPending(s, pending) == 0 && pending == 20000; }));
    EXPECT_TRUE(SockPoll(s).readable);

    std::string buffer(16384 + 16, '\x5a');  // a guard tail that must stay untouched
    int count = 0, error = 0;
    EXPECT_EQ(SockReceive(s, buffer.data(), 16384, count, error), 16384);
    EXPECT_EQ(count, 16384);
    EXPECT_EQ(buffer.substr(16384), std::string(16, '\x5a'));
    std::string got = buffer.substr(0, 16384);
    ASSERT_EQ(SockPending(s, pending), 0);
    EXPECT_EQ(pending, 20000 - 16384);

    EXPECT_EQ(SockReceive(s, buffer.data(), 16384, count, error), 20000 - 16384);
    got.append(buffer.data(), static_cast<size_t>(count));
    EXPECT_EQ(got, sent);

    // Readiness seen before the last read is stale now: nothing waits, the peer is still there.
    EXPECT_EQ(SockReceive(s, buffer.data(), 16384, count, error), -1);
    EXPECT_EQ(error, EAGAIN);
    EXPECT_EQ(count, 0);

    peer.reset();
    // The end of the stream also counts as readable, so this wait ends although no data comes.
    ASSERT_TRUE(SockWaitReadable(s, 5000));
    EXPECT_EQ(SockReceive(s, buffer.data(), 16384, count, error), 0);
    EXPECT_EQ(count, 0);

    EXPECT_EQ(SockReceive(kInvalidSocket, buffer.data(), 16, count, error), -1);
    EXPECT_EQ(error, EBADF);
}

TEST(SocketCalls, PeerResetShowsAsPollErrorAndSendError) {
    SockLink l;
    ASSERT_TRUE(l.ok());
    const int s = l.g.s;
    Fd& peer = l.peer;
    ResetClose(peer);

    TSockPollResult p;
    // Readable is accepted too, so that a reset shown as plain readiness fails at the next check
    // instead of after the whole wait.
    ASSERT_TRUE(WaitUntil([&] { p = SockPoll(s); return p.error || p.readable; }));
    EXPECT_TRUE(p.error);
    EXPECT_EQ(p.lastError, ECONNRESET);
    int error = 0;
    const std::string block = Pattern(1000, 2);
    EXPECT_LT(SockSendAll(s, block.data(), 1000, 200, error), 1000);
    // The exact errno is left open: once the pending ECONNRESET has been fetched, Linux answers a
    // further send with EPIPE. That send must not raise SIGPIPE either, whose default action would
    // end the test program.
    EXPECT_NE(error, 0);
    EXPECT_NE(error, EAGAIN);  // a broken connection, not a slow peer
}

TEST(SocketCalls, SendAllCompletesLargeBlocksWhileThePeerReads) {
    SockLink l(4096);  // a small window forces many partial sends
    ASSERT_TRUE(l.ok());
    const int s = l.g.s;
    Fd& peer = l.peer;

    const std::string block = Pattern(1 << 20, 3);
    std::string received;
    // SockSendAll returns only when the block is out or the time is up, so the peer has to read on
    // another thread meanwhile. Reading after the call could leave the send stalled until its
    // time-out.
    std::thread reader([&] { received = ReadUpTo(peer.get(), block.size(), 20000, 1000); });
    // Starts at -1 so that the check below proves a complete send sets it to 0.
    int error = -1;
    // With at most 16384 bytes handed to one send, the 1048576 bytes need 64 sends or more.
    const int sent = SockSendAll(s, block.data(), static_cast<int>(block.size()), 5000, error, 16384);
    reader.join();
    EXPECT_EQ(error, 0);
    EXPECT_EQ(sent, static_cast<int>(block.size()));
    // Compared inside EXPECT_TRUE, so a mismatch prints the size and not a megabyte of data.
    EXPECT_TRUE(received == block) << "received " << received.size() << " bytes";
}

TEST(SocketCalls, SendAllToAPeerThatNeverReadsWaitsThenReportsWhatWentOut) {
    SockLink l(4096);
    ASSERT_TRUE(l.ok());
    const int s = l.g.s;
    Fd& peer = l.peer;

    // The 16 MiB must be more than the buffers of both sockets can hold together. If they took it
    // all, the send would succeed and the time-out would not be reached.
    const std::string block = Pattern(16 << 20, 4);
    int error = 0;
    const int sent = SockSendAll(s, block.data(), static_cast<int>(block.size()), 200, error);
    EXPECT_EQ(error, EAGAIN);
    ASSERT_GT(sent, 0);
    ASSERT_LT(sent, static_cast<int>(block.size()));

    // Exactly the bytes reported as sent arrive, in order; the connection is still sound.
    const std::string got = ReadUpTo(peer.get(), static_cast<size_t>(sent));
    EXPECT_TRUE(got == block.substr(0, static_cast<size_t>(sent))) << got.size() << " of " << sent;
    // Reading has made room again, so the socket accepts more. This layer leaves the connection
    // open after a partial send; it is TZELKTcpClient::Send that drops it, because its callers
    // count on whole blocks.
    EXPECT_TRUE(SockPoll(s).writable);
}

TEST(SocketCalls, WaitsWakeOnDataAndGiveUpOnTimeout) {
    SockLink l;
    ASSERT_TRUE(l.ok());
    const int s = l.g.s;
    Fd& peer = l.peer;

    // Checked before the writer thread exists, so nothing can be readable yet and the wait has to
    // run out.
    EXPECT_FALSE(SockWaitReadable(s, 20));
    EXPECT_TRUE(SockWaitWritable(s, 20));
    EXPECT_FALSE(SockWaitReadable(kInvalidSocket, 20));
    std::thread writer([&] { WriteAll(peer.get(), "x"); });
    // The 5000 ms is only an upper bound; the wait returns as soon as the byte is there, whether
    // it came before or during the call.
    EXPECT_TRUE(SockWaitReadable(s, 5000));
    writer.join();
}

TEST(SocketCalls, ResolveHostAddrLocalNames) {
    // Addresses are returned in network byte order, ready for a sockaddr_in, so the expected
    // host-order constants go through htonl.
    EXPECT_EQ(ResolveHostAddr(QStringLiteral("localhost")), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ResolveHostAddr(QStringLiteral("127.0.0.5")), htonl(0x7f000005));
    // Starts at 1 to show that a failed lookup resets it to 0, which is also what the overload
    // without an output returns on failure.
    uint32_t addr = 1;
    EXPECT_EQ(ResolveHostAddr(QString(), addr), EAI_NONAME);
    EXPECT_EQ(addr, 0u);
    EXPECT_EQ(ResolveHostAddr(QString()), 0u);
}

TEST(SocketCalls, ALookupThatDoesNotAnswerIsGivenUpOnTimeOrWhenCancelled) {
    // A resolver that hangs until the test lets it go (as one whose server never answers).
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        std::atomic<int> finished{0};
    };
    // The lookups outlive the calls that gave up on them. The lambda holds its own shared_ptr, so
    // the gate still exists for a lookup thread even if a failed ASSERT has ended the test early.
    auto gate = std::make_shared<Gate>();
    const TLookupFn hang = [gate](const QByteArray&, uint32_t& addr) {
        std::unique_lock lock(gate->mu);
        gate->cv.wait(lock, [&] { return gate->open; });
        addr = htonl(0x7f000007);
        ++gate->finished;
        return 0;
    };
    uint32_t addr = 1;
    // The gate is still shut, so only the limit of 50 ms can end this call.
    EXPECT_EQ(ResolveHostAddr(QStringLiteral("device.example"), addr, 50, -1, hang), ETIMEDOUT);

    // The worker's stop signal (set by a pause or an end) ends the wait, with no time limit.
    Fd cancel(::eventfd(0, EFD_CLOEXEC));
    const uint64_t one = 1;
    ASSERT_EQ(::write(cancel.get(), &one, sizeof one), ssize_t(sizeof one));
    EXPECT_EQ(ResolveHostAddr(QStringLiteral("device.example"), addr, 0, cancel.get(), hang), ECANCELED);
    uint64_t v = 0;
    // Reading sets the eventfd back to zero. Without this the last call on the same descriptor
    // would be cancelled at once instead of taking its answer.
    ASSERT_EQ(::read(cancel.get(), &v, sizeof v), ssize_t(sizeof v));

    // The abandoned lookups end on their own once the resolver answers, touching nothing freed.
    {
        std::lock_guard lock(gate->mu);
        gate->open = true;
    }
    gate->cv.notify_all();
    // Two lookups were abandoned, one by the time limit and one by the cancel. The gate stays open
    // from here on, so the next use of hang answers immediately.
    EXPECT_TRUE(WaitUntil([&] { return gate->finished == 2; }));

    // An answer within the time is taken; dotted text never reaches the lookup.
    EXPECT_EQ(ResolveHostAddr(QStringLiteral("device.example"), addr, 5000, cancel.get(), hang), 0);
    EXPECT_EQ(addr, htonl(0x7f000007));
    // Throws if it is ever called, so a result of 0 below shows that the dotted text was read
    // directly, with 010 taken as decimal 10 (0x0a).
    const TLookupFn never = [](const QByteArray&, uint32_t&) -> int { throw std::logic_error("looked up"); };
    EXPECT_EQ(ResolveHostAddr(QStringLiteral("127.000.000.010"), addr, 5000, -1, never), 0);
    EXPECT_EQ(addr, htonl(0x7f00000a));
}

// The refused numeric forms are ones a resolver would accept: 2130706433 is 0x7f000001, so it and
// 127.1 would both become 127.0.0.1.
TEST(SocketCalls, DottedAddressesAreReadAsTheChecksReadThem) {
    // Leading zeros are decimal here (the resolver would read them as octal), and short or
    // numeric forms the checks refuse never reach the resolver.
    struct Case {
        const char* text;
        uint32_t host;  // 0: not an address
    } cases[] = {
        {"127.000.000.010", 0x7f00000a}, {"127.0.0.1", 0x7f000001}, {" 127. 0.0.9", 0x7f000009},
        {"1..2.3.4", 0x01020304},        {"127.1", 0},               {"127.0.0.256", 0},
        {"2130706433", 0},               {"1.2.3.4.5", 0},
    };
    for (const Case& c : cases) {
        uint32_t addr = 0;
        const int rc = ResolveHostAddr(QString::fromLatin1(c.text), addr);
        EXPECT_EQ(addr, htonl(c.host)) << c.text;
        // The return code and the address have to agree: an accepted row gives 0 with an address,
        // a refused row a non-zero code with address 0.
        EXPECT_EQ(rc == 0, c.host != 0) << c.text;
    }
}

TEST(SocketCalls, AZeroPaddedAddressConnectsToTheHostThatWasChecked) {
    // A listener on 127.0.0.10; "127.000.000.010" must reach it, not 127.0.0.8.
    Fd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x7f00000a);
    ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(l.get(), 4), 0);
    const int port = BoundPort(l.get());
    ASSERT_TRUE(IsValidIP(QStringLiteral("127.000.000.010"), 0));
    SockGuard g;
    ASSERT_TRUE(SockConnect(g.s, QString(), QStringLiteral("127.000.000.010"), 1000, port).ok);
    // An ok from SockConnect can mean no more than a handshake under way. Only the accept on this
    // listener proves which address was dialled.
    Fd a = AcceptOne(l.get());
    EXPECT_GE(a.get(), 0) << "connected elsewhere";
}

TEST(SocketCalls, StartupAndCleanupSucceed) {
    EXPECT_TRUE(SockStartup(0x2020).ok);
    EXPECT_TRUE(SockCleanup().ok);
}

// Gives each test a fresh ini file and puts it behind the global GConfig, from which
// ApplyKeepAlive gets its settings. What a test writes to store_ therefore takes effect at the
// next ApplyKeepAlive.
class KeepAliveTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = std::make_unique<IniStore>(dir_.file("ZELK.INI"));
        GConfig = store_.get();
    }
    // Clears the global before store_ is destroyed with the fixture, so that no later test reaches
    // a dead store through it.
    void TearDown() override { GConfig = nullptr; }
    int Option(int s, int level, int name) {
        // Stays at -1 when getsockopt fails, a value that none of the checks accept.
        int v = -1;
        socklen_t len = sizeof v;
        ::getsockopt(s, level, name, &v, &len);
        return v;
    }
    // Declared before store_, so the directory is removed only after the store that uses a file in
    // it is gone.
    TempDir dir_;
    std::unique_ptr<IniStore> store_;
};

// The settings are in milliseconds while the kernel options take whole seconds, so values are
// rounded up: 2500 gives 3 and 1001 gives 2. An interval of 0 still gives 1, because the kernel
// refuses 0.
TEST_F(KeepAliveTest, TimesAreTakenUpToWholeSeconds) {
    struct Case {
        const char* time;
        const char* interval;
        int idle, intvl;
    } cases[] = {
        {nullptr, nullptr, 2, 1},  // defaults 2000 / 1000 ms
        {"2500", "1001", 3, 2},
        {"1", "0", 1, 1},          // never below one second
        {"60000", "5000", 60, 5},
    };
    for (const Case& c : cases) {
        // The store keeps its values from row to row, so the row that checks the defaults has to
        // stay first, before anything is written.
        if (c.time) store_->WriteString("GlobalSet", "keepalivetime", c.time);
        if (c.interval) store_->WriteString("GlobalSet", "keepaliveinterval", c.interval);
        SockGuard g;
        ASSERT_TRUE(SockCreate(g.s, SOCK_STREAM, 0).ok);
        ASSERT_TRUE(ApplyKeepAlive(g.s));
        EXPECT_EQ(Option(g.s, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(Option(g.s, IPPROTO_TCP, TCP_KEEPIDLE), c.idle) << (c.time ? c.time : "default");
        EXPECT_EQ(Option(g.s, IPPROTO_TCP, TCP_KEEPINTVL), c.intvl) << (c.interval ? c.interval : "default");
        EXPECT_GE(Option(g.s, IPPROTO_TCP, TCP_KEEPCNT), 1);
        // No user time-out: the kernel would end a connection whose peer only stopped reading.
        EXPECT_EQ(Option(g.s, IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
        // A sender finds a dead peer within the time the probes would take.
        const int probes = Option(g.s, IPPROTO_TCP, TCP_KEEPCNT);
        // The limit is computed from the rounded seconds, not from the configured milliseconds. If
        // the probe count reads 5, the first row gives (2 + 1 * 5) * 1000 = 7000 ms and the second
        // (3 + 2 * 5) * 1000 = 13000 ms.
        EXPECT_EQ(KeepAliveLimitMs(c.time ? QByteArray(c.time).toInt() : 2000,
                                   c.interval ? QByteArray(c.interval).toInt() : 1000),
                  (c.idle + c.intvl * probes) * 1000);
    }
}

TEST_F(KeepAliveTest, SwitchedOffOrNoSocketLeavesItOff) {
    // Runs before the setting is switched off, so the missing socket alone is the reason for
    // false.
    EXPECT_FALSE(ApplyKeepAlive(kInvalidSocket));
    store_->WriteString("GlobalSet", "enablekeepalive", "0");
    SockGuard g;
    ASSERT_TRUE(SockCreate(g.s, SOCK_STREAM, 0).ok);
    EXPECT_FALSE(ApplyKeepAlive(g.s));
    // Read back from the socket, because the false result alone would not show that the option is
    // really off.
    EXPECT_EQ(Option(g.s, SOL_SOCKET, SO_KEEPALIVE), 0);
}
