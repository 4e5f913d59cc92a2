// The Telnet port control without sockets: bytes in, bytes out, against what a device server
// speaking the option sends and expects.
#include "core/types.h"
#include "sync/comportctl.h"

#include <gtest/gtest.h>
#include <thread>

using namespace zelk;

namespace {

constexpr unsigned char IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;
constexpr unsigned char OPT = TComPortControl::kOption;

QByteArray B(std::initializer_list<int> bytes) {
    QByteArray b;
    for (int v : bytes) b.append(static_cast<char>(v));
    return b;
}
QByteArray Sub(std::initializer_list<int> body) { return B({IAC, SB, OPT}) + B(body) + B({IAC, SE}); }

struct Device {
    TComPortControl ctl{60000, true};
    QByteArray data;
    TLinkFraming::Found Feed(const QByteArray& b) { return ctl.Decode(b.constData(), static_cast<int>(b.size()), data); }
    // Feeds one byte per call: every split point of the stream.
    TLinkFraming::Found FeedBytewise(const QByteArray& b) {
        TLinkFraming::Found last;
        for (char c : b) {
            const TLinkFraming::Found f = ctl.Decode(&c, 1, data);
            last.controlDue = last.controlDue || f.controlDue;
            last.broken = last.broken || f.broken;
            if (f.modemLines >= 0) last.modemLines = f.modemLines;
        }
        return last;
    }
    QByteArray Control(const TLinkLine& line = {}) {
        QByteArray out;
        ctl.TakeControl(line, out);
        return out;
    }
    // Opening sent and accepted; the first full set of `line` taken and confirmed.
    void Accept(const TLinkLine& line) {
        ctl.Begin();
        Control(line);
        Feed(B({IAC, DO, OPT}));
        Control(line);
        Feed(Sub({101, (line.baud >> 24) & 255, (line.baud >> 16) & 255, (line.baud >> 8) & 255, line.baud & 255}) +
             Sub({102, line.dataBits}) + Sub({103, line.parity + 1}) + Sub({104, line.stopBits == 2 ? 2 : 1}) +
             Sub({105, line.flow == 2 ? 3 : line.flow == 1 ? 2 : 1}));
    }
};

const TLinkLine k19200Odd2Rts{19200, 8, 1, 2, 2};

TEST(ComPortControl, OpeningOffersTheOptionAndHoldsDataUntilTheSettingsAreConfirmed) {
    Device d;
    d.ctl.Begin();
    EXPECT_GT(d.ctl.HoldDataMs(), 0);
    const QByteArray opening = d.Control(k19200Odd2Rts);
    EXPECT_EQ(opening, B({IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3, IAC, WILL, OPT}));
    EXPECT_GT(d.ctl.HoldDataMs(), 0);

    // What ser2net sends first (its own offers and a modem-state notice), then its DO.
    const auto f = d.Feed(B({IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 1, IAC, DO, 0, IAC, WILL, 0, IAC, DO, OPT}) +
                          Sub({107, 0x30}));
    EXPECT_TRUE(f.controlDue);
    EXPECT_EQ(f.modemLines, 1 | 2) << "CTS and DSR are lines A and B";
    EXPECT_TRUE(d.data.isEmpty());
    const QByteArray ctl = d.Control(k19200Odd2Rts);
    // The refusal of ECHO comes before the settings; then every setting once.
    EXPECT_TRUE(ctl.startsWith(B({IAC, DONT, 1})));
    EXPECT_TRUE(ctl.endsWith(Sub({1, 0, 0, 0x4B, 0x00}) + Sub({2, 8}) + Sub({3, 2}) + Sub({4, 2}) + Sub({5, 3})))
        << ctl.toHex().toStdString();
    EXPECT_GT(d.ctl.HoldDataMs(), 0) << "data waits for the answers";
    const auto last = d.Feed(Sub({101, 0, 0, 0x4B, 0x00}) + Sub({102, 8}) + Sub({103, 2}) + Sub({104, 2}) + Sub({105, 3}));
    EXPECT_TRUE(last.controlDue) << "the last answer ends the hold: the sender must hear of it";
    EXPECT_EQ(d.ctl.HoldDataMs(), 0);
    EXPECT_EQ(d.ctl.TakeState(), -1);
    EXPECT_EQ(d.ctl.OptionState(), TComPortControl::Option::Accepted);
}

TEST(ComPortControl, OnlyChangedSettingsGoOutAndEachAnswerIsChecked) {
    Device d;
    d.Accept(k19200Odd2Rts);
    EXPECT_EQ(d.ctl.TakeState(), -1);
    EXPECT_TRUE(d.Control(k19200Odd2Rts).isEmpty()) << "nothing asked, nothing sent";

    TLinkLine next = k19200Odd2Rts;
    next.baud = 255;   // a value byte that is IAC goes doubled
    d.ctl.SettingsChanged();
    EXPECT_EQ(d.Control(next), B({IAC, SB, OPT, 1, 0, 0, 0, IAC, IAC, IAC, SE}));
    EXPECT_EQ(d.ctl.HoldDataMs(), 0) << "later changes do not hold data";
    d.Feed(B({IAC, SB, OPT, 101, 0, 0, 0, IAC, IAC, IAC, SE}));
    EXPECT_EQ(d.ctl.TakeState(), -1);

    // Without an event: the port's settings as they are when the data goes.
    next.stopBits = 0;
    EXPECT_EQ(d.Control(next), Sub({4, 1}));
    d.Feed(Sub({104, 2}));   // the device kept two stop bits
    EXPECT_EQ(d.ctl.TakeState(), vs_notsupportline);

    // A burst: every request gets its own answer, in order, none taken for a refusal.
    for (const int baud : {1200, 4800, 57600}) {
        next.baud = baud;
        d.Control(next);
    }
    d.Feed(Sub({101, 0, 0, 0x04, 0xB0}) + Sub({101, 0, 0, 0x12, 0xC0}) + Sub({101, 0, 0, 0xE1, 0x00}));
    EXPECT_EQ(d.ctl.TakeState(), -1);
}

TEST(ComPortControl, ADeviceThatRefusesOrNeverAnswersLeavesAPlainRelay) {
    for (const bool refuses : {true, false}) {
        TComPortControl ctl(refuses ? 60000 : 30, true);
        ctl.Begin();
        QByteArray out, data;
        ctl.TakeControl(k19200Odd2Rts, out);
        if (refuses) {
            const QByteArray dont = B({IAC, DONT, OPT});
            EXPECT_TRUE(ctl.Decode(dont.constData(), 3, data).controlDue) << "the refusal ends the hold";
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        EXPECT_EQ(ctl.HoldDataMs(), 0) << refuses;
        EXPECT_EQ(ctl.TakeState(), vs_linenotsynced) << refuses;
        ctl.SettingsChanged();
        out.clear();
        ctl.TakeControl(k19200Odd2Rts, out);
        EXPECT_TRUE(out.isEmpty()) << "no settings for a device without the option";
        const QByteArray in = B({'a', IAC, IAC, 'b'});
        ctl.Decode(in.constData(), 4, data);
        EXPECT_EQ(data, B({'a', IAC, 'b'})) << "still Telnet-framed";
        if (!refuses) {
            // It accepts after all: the settings go out and the state says so.
            const QByteArray late = B({IAC, DO, OPT});
            ctl.Decode(late.constData(), 3, data);
            EXPECT_EQ(ctl.TakeState(), vs_active);
            out.clear();
            ctl.TakeControl(k19200Odd2Rts, out);
            EXPECT_TRUE(out.contains(Sub({1, 0, 0, 0x4B, 0x00})));
        }
    }
}

TEST(ComPortControl, EveryByteValuePassesBothWaysWhereverTheReadsSplit) {
    QByteArray payload;
    for (int round = 0; round < 3; ++round)
        for (int v = 0; v < 256; ++v) payload.append(static_cast<char>(v));
    payload.append(QByteArray(40, '\xff'));
    payload.append("\r\n\r\0x", 5);

    Device sender, receiver;
    sender.ctl.Begin();
    receiver.ctl.Begin();
    QByteArray wire;
    sender.ctl.Encode(payload.constData(), static_cast<int>(payload.size()), wire);
    EXPECT_EQ(wire.size(), payload.size() + payload.count('\xff'));

    // Whole, byte by byte, an escape split across reads, and control between the data.
    receiver.Feed(wire);
    EXPECT_EQ(receiver.data, payload);
    receiver.data.clear();
    receiver.FeedBytewise(wire);
    EXPECT_EQ(receiver.data, payload);
    receiver.data.clear();
    const qsizetype half = wire.indexOf(B({IAC, IAC})) + 1;
    receiver.Feed(wire.left(half));
    receiver.Feed(wire.mid(half));
    EXPECT_EQ(receiver.data, payload) << "an escape split across reads";
    receiver.data.clear();
    const auto f = receiver.Feed(wire.left(half + 1) + Sub({107, 0x80}) + wire.mid(half + 1));
    EXPECT_EQ(f.modemLines, 8);
    EXPECT_EQ(receiver.data, payload);
}

TEST(ComPortControl, SubNegotiationsSplitTruncatedOrHugeNeverCorruptTheData) {
    {
        // An answer split at every byte, an IAC at the end of a read.
        Device d;
        d.Accept(k19200Odd2Rts);
        d.ctl.SettingsChanged();
        TLinkLine next = k19200Odd2Rts;
        next.baud = 115200;
        d.Control(next);
        const auto f = d.FeedBytewise(Sub({101, 0, 1, 0xC2, 0}) + B({'o', 'k'}));
        EXPECT_FALSE(f.broken);
        EXPECT_EQ(d.data, "ok");
        EXPECT_EQ(d.ctl.TakeState(), -1);
    }
    {
        // Malformed answers and notices are ignored, the data around them kept.
        Device d;
        d.Accept(k19200Odd2Rts);
        const auto f = d.Feed(B({'a'}) + Sub({101, 1}) + Sub({107}) + Sub({}) + Sub({IAC, IAC}) + B({'b'}));
        EXPECT_FALSE(f.broken);
        EXPECT_EQ(f.modemLines, -1);
        EXPECT_EQ(d.data, "ab");
        EXPECT_EQ(d.ctl.TakeState(), -1) << "no answer was waited for";
    }
    // A 64 KiB sub-negotiation, and one whose end is unsure: the stream is given up until the
    // next connection, and none of it reaches the port.
    QByteArray huge = B({IAC, SB, OPT, 106});
    huge.append(QByteArray(64 * 1024, 'A'));
    huge.append(B({IAC, SE, 'y'}));
    for (const QByteArray& bad : {huge, B({IAC, SB, OPT, 106, 'A', IAC, 'A', 'A'})}) {
        Device d;
        d.Accept(k19200Odd2Rts);
        d.ctl.TakeState();
        const auto f = d.Feed(B({'x'}) + bad);
        EXPECT_TRUE(f.broken);
        EXPECT_FALSE(d.data.contains('A'));
        EXPECT_EQ(d.ctl.TakeState(), vs_telnetbroken);
        EXPECT_TRUE(d.Feed(B({'z'})).broken) << "until the next connection";
        d.ctl.Begin();
        d.data.clear();
        EXPECT_FALSE(d.Feed(B({'z'})).broken);
        EXPECT_EQ(d.data, "z");
    }
}

TEST(ComPortControl, NoticesSignatureAndPurge) {
    Device d;
    d.Accept(k19200Odd2Rts);
    d.Feed(Sub({106, 0x08}));
    EXPECT_EQ(d.ctl.TakeState(), vs_devicelineerror) << "a framing error";
    d.Feed(Sub({106, 0x60}));
    EXPECT_EQ(d.ctl.TakeState(), -1) << "transmitter-empty bits are no error";

    d.Feed(Sub({100}));
    EXPECT_EQ(d.Control(k19200Odd2Rts), Sub({0, 'd', 'o', 'r', 'v', 'e', 'k'}));

    d.ctl.Flushed(1);
    d.ctl.Flushed(2);
    EXPECT_EQ(d.Control(k19200Odd2Rts), Sub({12, 3}));
    EXPECT_EQ(d.ctl.TakeState(), -1);
}

}  // namespace
