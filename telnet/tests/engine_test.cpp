/*
 * Tests the console from the inside out: text conversion, line splitting and the Telnet session
 * run on byte strings in memory, then the client runs against real loopback sockets. The client
 * tests play the peer themselves; signals reach the fixture's text_, ended_ and why_ on the test's
 * own thread, so these change only while that thread processes events. Where a peer must write
 * while the test waits, a second thread does the writing and is joined before its socket is
 * released.
 */
#include "telnet/linesplit.h"
#include "telnet/telnetclient.h"
#include "telnet/telnetsession.h"
#include "telnet/textconv.h"
#include "testing/looppeer.h"
#include "testing/testsupport.h"

#include <QCoreApplication>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace zelk;
using namespace zelk::testpeer;
using zelk::testing::WaitUntil;

// Stands in the global namespace, as QString does, because GoogleTest finds it by
// argument-dependent lookup; inside the unnamed namespace it would not be found.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

QByteArray Hex(const char* hex) { return QByteArray::fromHex(hex); }
QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// --- conversions -------------------------------------------------------------------------

struct ConvCase {
    int number;
    const char* hex;   // received bytes
    const char* shown; // UTF-8
    int customPage = 0;
};

// Rows 3 to 5 read two bytes per character, low byte first, so 2d4e is U+4E2D (中). What the target
// page cannot hold shows as "?": page 1252 has é but not 中, while 65001, which is UTF-8, holds
// both.
TEST(TelnetText, ConversionsShowTheBytesAsTheirCodePage) {
    const ConvCase cases[] = {
        {0, "bcf2cce5d6d0cec4", "简体中文"},            // GBK as it is
        {0, "616263", "abc"},
        {1, "bcf2cce5d6d0cec4", "簡體中文"},            // GBK, mapped to traditional
        {2, "c163c5e9a4a4a4e5", "繁体中文"},            // Big5, mapped to simplified
        {2, "a4a4a4e5", "中文"},
        {3, "41004200", "AB"},                          // UTF-16LE, low byte first
        {3, "2d4e8765", "中文"},
        {3, "5cd5", "?"},                               // Hangul is not in GBK
        {4, "2d4e8765", "中文"},
        {4, "807b", "?"},                               // simplified 简 is not in Big5
        {5, "e9002d4e", "é?", 1252},                    // the custom page: Western
        {5, "e9002d4e", "é中", 65001},
        {9, "bcf2", "简"},                              // unknown number: none
    };
    for (const ConvCase& c : cases) {
        EXPECT_EQ(ConvertTelnetText(Hex(c.hex), c.number, c.customPage), U(c.shown))
            << "conversion " << c.number << " of " << c.hex;
    }
}

TEST(TelnetText, ACharacterCutByTheReadsIsCompletedByTheNextPiece) {
    for (int number : {0, 1, 2, 3}) {
        const QByteArray bytes = number == 2 ? Hex("c163c5e9") : number == 3 ? Hex("2d4e8765") : Hex("bcf2cce5");
        TTelnetTextConverter whole(number), cut(number);
        const QString all = whole.Convert(bytes);
        // Cuts four bytes into 1, 2 and 1, so the first two pieces each end in the middle of a
        // character: bc, then f2 cc, then e5. The converter has to keep the odd byte until its
        // other half comes.
        QString pieces = cut.Convert(bytes.left(1));
        pieces += cut.Convert(bytes.mid(1, 2));
        pieces += cut.Convert(bytes.mid(3));
        EXPECT_EQ(pieces, all) << "conversion " << number;
    }
}

TEST(TelnetText, SimplifiedAndTraditionalMapOneCharacterAtATime) {
    EXPECT_EQ(ToTraditional(U("简体中文发财后来 abc")), U("簡體中文發財後來 abc"));
    EXPECT_EQ(ToSimplified(U("繁體中文發財後來 abc")), U("繁体中文发财后来 abc"));
    EXPECT_EQ(ToTraditional(QString()), QString());
}

TEST(TelnetText, CodePagesAndTypedText) {
    EXPECT_EQ(CodePageName(936), "GBK");
    EXPECT_EQ(CodePageName(950), "windows-950");
    EXPECT_EQ(CodePageName(1200), "UTF-16LE");
    EXPECT_EQ(CodePageName(0), "UTF-8");
    EXPECT_EQ(CodePageName(1252), "windows-1252");
    EXPECT_EQ(CodePageName(99999), QByteArray());
    // Typed text leaves in GBK, where 中 is d6 d0; the line feed passes unchanged.
    EXPECT_EQ(EncodeTyped(U("a\n中")), QByteArray("a\n\xd6\xd0"));
}

// --- line ends ---------------------------------------------------------------------------

TEST(TelnetLines, CarriageReturnsStartLinesAndTheirLineFeedsGo) {
    struct Case {
        std::vector<QString> pieces;
        QStringList parts;  // of all pieces, the first part of each joined to the line before
    };
    const Case cases[] = {
        {{"abc\r\ndef"}, {"abc", "def"}},
        {{"abc\r", "\ndef"}, {"abc", "def"}},     // CR and LF in two reads
        {{"a\nb"}, {"a\nb"}},                     // LF alone stays in the line
        {{"a\r\n\nb"}, {"a", "\nb"}},             // only the LF right after CR goes
        {{"x\r\ry"}, {"x", "", "y"}},
        {{"\r\n\r\n"}, {"", "", ""}},
        {{"ab", "cd\r", "ef"}, {"abcd", "ef"}},
        {{""}, {""}},
    };
    for (const Case& c : cases) {
        TTelnetLineSplitter s;
        // Starts with one empty line because the first part of a piece continues the line before
        // it, even for the very first piece.
        QStringList lines{QString()};
        for (const QString& piece : c.pieces) {
            const QStringList parts = s.Split(piece);
            ASSERT_FALSE(parts.isEmpty());
            // For "ab", "cd\r", "ef" the parts are [ab], [cd, empty] and [ef]; joined this way the
            // lines become ab, then abcd and an empty one, then abcd and ef.
            lines.last() += parts.first();
            lines << parts.mid(1);
        }
        EXPECT_EQ(lines, c.parts) << c.pieces.front().toStdString();
    }
}

TEST(TelnetLines, AnEndlessLineIsCutAndResetForgetsTheState) {
    TTelnetLineSplitter s;
    const int max = TTelnetLineSplitter::kMaxLineChars;
    // One character short of the limit, so nothing is cut yet. Of "yz" the y fills the line and
    // the z has to start the next.
    QStringList parts = s.Split(QString(max - 1, 'x'));
    ASSERT_EQ(parts.size(), 1);
    parts = s.Split(QStringLiteral("yz"));
    ASSERT_EQ(parts, QStringList({"y", "z"}));

    // After "a\r" the splitter would drop a line feed that comes next; the reset makes it keep
    // that line feed as part of the line.
    s.Split(QStringLiteral("a\r"));
    s.Reset();
    EXPECT_EQ(s.Split(QStringLiteral("\nb")), QStringList({"\nb"}));
}

// --- the Telnet stream -------------------------------------------------------------------

struct StreamCase {
    const char* name;
    QByteArray in;
    QByteArray text;
    QByteArray reply;
};

TEST(TelnetStream, NegotiatesAsAClientWithTerminalTypeDumb) {
    const QByteArray iac("\xff", 1);
    // Builds one three-byte command: cmd(WILL, ECHO) is ff fb 01.
    auto cmd = [&](int c, int opt) { return iac + char(c) + char(opt); };
    const int WILL = 251, WONT = 252, DO = 253, DONT = 254, SB = 250, SE = 240;
    const int ECHO = 1, SGA = 3, TTYPE = 24;
    // Each row gives the peer's bytes, the text left after parsing and the exact answer. The zero
    // in the terminal type answer is added as a char, since as a string literal it would end at
    // once and add nothing.
    const StreamCase cases[] = {
        {"plain text", "hello\r\n", "hello\r\n", ""},
        {"escaped IAC", iac + iac + "x", iac + "x", ""},
        {"the device echoes", cmd(WILL, ECHO), "", cmd(DO, ECHO)},
        {"we do not echo", cmd(DO, ECHO), "", cmd(WONT, ECHO)},
        {"go-ahead suppressed", cmd(WILL, SGA) + cmd(DO, SGA), "", cmd(DO, SGA) + cmd(WILL, SGA)},
        {"unknown options refused", cmd(DO, 200) + cmd(WILL, 201), "", cmd(WONT, 200) + cmd(DONT, 201)},
        {"a request twice is answered once", cmd(WILL, ECHO) + cmd(WILL, ECHO), "", cmd(DO, ECHO)},
        {"terminal type", cmd(DO, TTYPE) + iac + char(SB) + char(TTYPE) + '\x01' + iac + char(SE) + "ok",
         "ok", cmd(WILL, TTYPE) + iac + char(SB) + char(TTYPE) + '\x00' + "dumb" + iac + char(SE)},
        {"text around negotiation", "a" + cmd(WILL, ECHO) + "b", "ab", cmd(DO, ECHO)},
    };
    for (const StreamCase& c : cases) {
        TTelnetSession s;
        QByteArray text, reply;
        EXPECT_TRUE(s.Receive(c.in, text, reply)) << c.name;
        // Compared as hex, so that a failure prints control bytes readably.
        EXPECT_EQ(text.toHex(), c.text.toHex()) << c.name;
        EXPECT_EQ(reply.toHex(), c.reply.toHex()) << c.name;
    }
}

TEST(TelnetStream, EncodeDoublesIacAndSendsCrAsCrLf) {
    TTelnetSession s;
    // The lengths show the growth: five bytes become seven, one more for the CR and one for the
    // doubled ff.
    EXPECT_EQ(s.Encode(QByteArray("a\rb\xff\n", 5)), QByteArray("a\r\nb\xff\xff\n", 7));
    EXPECT_EQ(s.Encode("\n"), "\n");
}

TEST(TelnetStream, FloodsAndGarbageStayBounded) {
    const QByteArray iac("\xff", 1);
    QByteArray options, longSub, garbage = QByteArray::fromStdString(Pattern(200000, 7));
    // Makes 150000 bytes of WILL and DO in turn for options 100 to 199. The session supports none
    // of them, so each command calls for a refusal.
    for (int i = 0; i < 50000; ++i) options += iac + char(i % 2 ? 253 : 251) + char(100 + i % 100);
    // The closing command and "end" are separate literals because in "\xf0end" the e would be read
    // as another hex digit.
    longSub = iac + "\xfa\x18" + QByteArray(100000, 'q') + iac + "\xf0" + "end";
    for (const QByteArray& in : {options, longSub, garbage}) {
        TTelnetSession s;
        QByteArray text, reply;
        // 4096 is no multiple of 3, so commands are cut between calls and must be completed from
        // the next piece. The result of Receive is left aside: the size limits must hold whether
        // or not the stream breaks.
        for (qsizetype at = 0; at < in.size(); at += 4096) s.Receive(in.mid(at, 4096), text, reply);
        EXPECT_LE(text.size(), in.size());
        EXPECT_LE(reply.size(), 2 * in.size());
    }
}

// --- the client against loopback peers ---------------------------------------------------

class TelnetClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        listener_ = BindLoopback(port_);
        ASSERT_GE(listener_.get(), 0);
        // Connected without a context object, so the slots run directly in the thread that emits:
        // the test's, which owns client_.
        QObject::connect(&client_, &TTelnetClient::Received, [this](const QByteArray& t) { text_ += t; });
        QObject::connect(&client_, &TTelnetClient::Ended, [this](const QString& why) {
            ++ended_;
            why_ = why;
        });
    }
    // Opens the client and accepts its connection.
    Fd OpenAndAccept() {
        // One thread can do both in turn: the kernel completes the handshake for a listening
        // socket, so Open returns before the connection is accepted.
        EXPECT_TRUE(client_.Open(QStringLiteral("127.0.0.1"), port_)) << client_.ErrorText().toStdString();
        return AcceptOne(listener_.get());
    }

    int port_ = 0;
    Fd listener_;
    TTelnetClient client_;
    QByteArray text_;
    int ended_ = 0;
    QString why_;
};

TEST_F(TelnetClientTest, TextArrivesInOrderAndTheEndIsReportedAfterIt) {
    Fd peer = OpenAndAccept();
    ASSERT_GE(peer.get(), 0);
    ASSERT_TRUE(client_.Send("a\r"));
    EXPECT_EQ(ReadUpTo(peer.get(), 3), std::string("a\r\n"));
    // The literal is split before "def" because d, e and f are hex digits and would be read as
    // part of \x01.
    ASSERT_TRUE(WriteAll(peer.get(), "abc\r\n\xff\xfb\x01" "def"));
    // Read before the peer closes: closing a socket with unread data in it can reset the
    // connection and cost the client text still on its way.
    EXPECT_EQ(ReadUpTo(peer.get(), 3), std::string("\xff\xfd\x01"));  // DO ECHO
    peer.reset();
    ASSERT_TRUE(WaitUntil([&] { return ended_ > 0; }));
    EXPECT_EQ(text_, "abc\r\ndef");
    EXPECT_EQ(ended_, 1);
    EXPECT_FALSE(client_.IsOpen());
    EXPECT_FALSE(client_.Send("x"));
}

TEST_F(TelnetClientTest, ARefusedConnectSaysWhyAndAnOpenReplacesTheLastConnection) {
    EXPECT_FALSE(client_.Open(QStringLiteral("127.0.0.1"), UnusedPort()));
    EXPECT_TRUE(client_.ErrorText().contains(QStringLiteral("refused"), Qt::CaseInsensitive)) << client_.ErrorText().toStdString();
    EXPECT_FALSE(client_.IsOpen());

    Fd first = OpenAndAccept();
    // Opened with the first connection still up, so Open itself has to close that one; the first
    // peer sees it as an end of stream.
    Fd second = OpenAndAccept();
    EXPECT_TRUE(SeesEndOfStream(first.get()));
    ASSERT_TRUE(client_.Send("z"));
    EXPECT_EQ(ReadUpTo(second.get(), 1), "z");
    EXPECT_EQ(ended_, 0);  // a connection we closed ourselves is no end to report
}

TEST_F(TelnetClientTest, AFloodWhileTheOwnerIsBusyStallsThePeerAndLosesNothing) {
    Fd peer = OpenAndAccept();
    ASSERT_GE(peer.get(), 0);
    // 4 MiB, 64 times kMaxPending, so that the client's share and the socket buffers together
    // cannot take it all.
    std::string data = Pattern(4 << 20, 3);
    // A ff byte would start a Telnet command and vanish from the text; without any, what arrives
    // must equal what was sent.
    std::replace(data.begin(), data.end(), '\xff', 'f');
    // No events are processed meanwhile: the client may hold only its bounded share.
    size_t sent = 0;
    while (sent < data.size()) {
        pollfd p{peer.get(), POLLOUT, 0};
        // No room to write for this long counts as the peer being held back, which is the state
        // the test wants to reach.
        if (::poll(&p, 1, ScaledMs(300)) <= 0) break;
        const ssize_t n = ::send(peer.get(), data.data() + sent, std::min<size_t>(65536, data.size() - sent),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<size_t>(n);
    }
    EXPECT_LT(sent, data.size()) << "the peer was never held back";
    ASSERT_TRUE(WriteAll(peer.get(), data.substr(sent)));  // the rest, as the owner reads again
    peer.reset();
    ASSERT_TRUE(WaitUntil([&] { return ended_ > 0; }, 20000));
    EXPECT_EQ(text_.size(), qsizetype(data.size()));
    // Compared as a bool, so that a mismatch does not print both copies of the data.
    EXPECT_TRUE(text_ == QByteArray::fromStdString(data));
}

TEST_F(TelnetClientTest, MisbehavingPeersEndTheConnectionWithoutHarm) {
    const std::string iac("\xff");
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string options;
    // 60000 bytes of DO for options the client refuses, each asking for an answer that this peer
    // leaves unread.
    for (int i = 0; i < 20000; ++i) options += iac + "\xfd" + char(100 + i % 100);
    const Case cases[] = {
        {"closed inside a sub-negotiation", iac + "\xfd\x18" + iac + "\xfa\x18"},
        {"closed inside a command", "ab" + iac},
        {"garbage", Pattern(100000, 11)},
        {"endless options", options},
    };
    for (const Case& c : cases) {
        // One client serves all the cases, so what the last one recorded must go before the next
        // connection opens.
        text_.clear();
        ended_ = 0;
        Fd peer = OpenAndAccept();
        // Has to stand before the thread starts: a failed ASSERT returns at once, and destroying a
        // thread that was not joined ends the program.
        ASSERT_GE(peer.get(), 0) << c.name;
        // Sent from a thread: nobody reads the answers, so the client's answers may stall.
        std::thread writer([&] { WriteAll(peer.get(), c.bytes); ::shutdown(peer.get(), SHUT_WR); });
        const bool ended = WaitUntil([&] { return ended_ > 0; }, 15000);
        ::shutdown(peer.get(), SHUT_RDWR);  // a writer still stuck in a send gives up
        // Joined before the reset, since the writer still uses the descriptor that the reset gives
        // up.
        writer.join();
        peer.reset();
        EXPECT_TRUE(ended) << c.name;
        EXPECT_LE(size_t(text_.size()), c.bytes.size()) << c.name;
        EXPECT_FALSE(client_.IsOpen()) << c.name;
    }
}

TEST_F(TelnetClientTest, APeerThatNeverReadsOurAnswersLosesTheConnection) {
    Fd peer = OpenAndAccept();
    ASSERT_GE(peer.get(), 0);
    std::atomic<bool> stop{false};
    std::string options;
    for (int i = 0; i < 4096; ++i) options += std::string("\xff\xfd") + char(100 + i % 100);
    // Keeps the client answering without ever reading from it. Once the buffers for the answers
    // are full, the reader's send makes no progress and fails after kSendTimeoutMs, which ends the
    // connection.
    std::thread writer([&] {
        while (!stop) {
            // The short wait lets the loop look at stop about every 50 ms while the socket is
            // full, so the join below does not hang.
            pollfd p{peer.get(), POLLOUT, 0};
            if (::poll(&p, 1, 50) > 0 && ::send(peer.get(), options.data(), options.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN)
                return;
        }
    });
    // Much longer than the 2000 ms send time-out, because the socket buffers must fill before that
    // time starts to run.
    const bool ended = WaitUntil([&] { return ended_ > 0; }, 30000);
    stop = true;
    writer.join();
    EXPECT_TRUE(ended);
    // The reason comes from the failed send, which ReadLoop stores and Deliver passes on with
    // Ended.
    EXPECT_FALSE(why_.isEmpty());
    EXPECT_TRUE(text_.isEmpty());
}

}  // namespace
