// Wire forms: the reply check, the command text with the shipped indices, the in-band packet.
#include "sync/linesyncimpl.h"
#include "sync/syncodec.h"
#include "sync/synexec.h"
#include "syncfixture.h"

#include <set>

using namespace zelk;
using zelk::synctest::SyncFixture;

// The default command record has id 0 and code 10, which the first two fields must repeat as text:
// "00" is refused although it equals 0 as a number. Blanks around fields and one closing semicolon
// are accepted, and $1F is read as hexadecimal 31.
TEST(SynCmdReply, AcceptsOnlyFourFieldsEchoingIdAndCode) {
    struct Case {
        const char* reply;
        bool accepted;
        int32_t value;
    };
    const Case cases[] = {
        {"0;10;1;0", true, 0},
        {"0;10;1;0;", true, 0},
        {"0;10;1;7;\r\n", true, 7},
        {" 0; 10;-3;$1F", true, 31},
        {"0;11;1;0", false, 0},
        {"00;10;1;0", false, 0},
        {"0;10;1", false, 0},
        {"0;10;1;0;5", false, 0},
        {"", false, 0},
        {"0;10;x;0", false, 0},
        {"0;10;1;ok", false, 0},
        {"0;10;\"1;2\";0", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        TExecCmdInfo cmd;
        // A marker no case returns, to show that a refused reply leaves the earlier ResultValue
        // alone.
        cmd.ResultValue = -99;
        EXPECT_EQ(CheckSynCmdReply(cmd, QString::fromLatin1(c.reply)), c.accepted);
        EXPECT_EQ(cmd.ResultState, 41);
        EXPECT_EQ(cmd.ResultValue, c.accepted ? c.value : -99);
    }
}

// After id, code and data port come the indices for speed, parity, data bits and stop bits, in
// that order. For 115200, parity 1, 7 data bits and stop value 2 they are 11, 1, 2 and 2.
TEST_F(SyncFixture, CommandTextUsesTheShippedIndices) {
    struct Case {
        int baud, parity, dataBits, stopBits;
        const char* text;
    };
    const Case cases[] = {
        {9600, 0, 8, 0, "0;10;4001;5;0;3;0;\r\n"},
        {115200, 1, 7, 2, "0;10;4001;11;1;2;2;\r\n"},
        {50, 4, 5, 1, "0;10;4001;15;4;0;1;\r\n"},
        {4000000, 2, 6, 0, "0;10;4001;31;2;1;0;\r\n"},
    };
    for (const Case& c : cases) {
        TVSPInfo info = Info(4001, 6100, c.baud);
        info.Parity = c.parity;
        info.DataBits = c.dataBits;
        info.StopBits = c.stopBits;
        TLineIndices idx;
        ASSERT_TRUE(LookupLineIndices(info.BaudRate, info.Parity, info.DataBits, info.StopBits, idx)) << c.text;
        EXPECT_EQ(MakeSynCmd(info, idx).CmdLine.toStdString(), c.text);
    }
}

TEST_F(SyncFixture, EveryStandardSpeedHasAnIndexAndNoneIsShared) {
    const int speeds[] = {50,     75,     110,    134,     150,     200,     300,     600,     1200,   1800,
                          2400,   4800,   9600,   19200,   38400,   57600,   115200,  230400,  460800, 500000,
                          576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
    std::set<int32_t> seen;
    for (int s : speeds) {
        int32_t idx = -1;
        ASSERT_TRUE(LookupLineIndex(kSecBpsIndex, s, idx)) << s;
        // insert reports false for an index already in the set, which is how a shared one shows
        // up.
        EXPECT_TRUE(seen.insert(idx).second) << s << " shares index " << idx;
    }
    int32_t idx = 77;
    EXPECT_FALSE(LookupLineIndex(kSecBpsIndex, 12345, idx));
    // A stored negative index counts as no entry, and the failed lookup must leave the caller's 77
    // untouched.
    SetIndex(kSecBpsIndex, 12345, -1);
    EXPECT_FALSE(LookupLineIndex(kSecBpsIndex, 12345, idx));
    EXPECT_EQ(idx, 77);
    QString written;
    EXPECT_TRUE(store_->ReadString(kSecBpsIndex, "12345", written));  // what the file says stays
    EXPECT_FALSE(store_->ReadString(kSecBpsIndex, "7", written));      // nothing is written back
}

TEST_F(SyncFixture, InBandPacketIsHeaderAndBlockInOneBuffer) {
    TSynLineSync sync;
    const char block[] = "0123456789";
    QByteArray out;

    // With this protocol nothing is added in band: a block passes unchanged and a settings-only
    // packet is empty.
    GGlobalSet.synprot = sp_tcp;
    EXPECT_TRUE(sync.MakeRichPacket(nullptr, block, 10, out));
    EXPECT_EQ(out, QByteArray(block, 10));
    EXPECT_TRUE(sync.MakeRichPacketFromInfo(Info(4001, 6100), out));
    EXPECT_TRUE(out.isEmpty());

    GGlobalSet.synprot = sp_richpacket;
    // No port: its values have no entry, and each index byte says so with 0xFF.
    EXPECT_FALSE(sync.MakeRichPacket(nullptr, block, 10, out));
    // 19 header bytes plus the 10 of the block. The header ends in the block length as four bytes,
    // lowest first, hence 0a000000. The packet is complete even though the call returns false.
    ASSERT_EQ(out.size(), 29);
    EXPECT_EQ(out.left(19).toHex(), QByteArray("000000000000000000ffffffff00000a000000"));
    EXPECT_EQ(out.mid(19), QByteArray(block, 10));

    TVSPInfo info = Info(4001, 6100, 115200);
    info.Parity = 2;
    // 115200 has index 11, so the index bytes are 0b, 02, 03 and 00; with no block the length is
    // zero.
    EXPECT_TRUE(sync.MakeRichPacketFromInfo(info, out));
    EXPECT_EQ(out.toHex(), QByteArray("000000000000000000" "0b020300" "0000" "00000000"));
    // An unknown speed turns only its own byte into ff; the other three indices still go out and
    // the call succeeds.
    info.BaudRate = 12345;
    EXPECT_TRUE(sync.MakeRichPacketFromInfo(info, out));
    EXPECT_EQ(out.toHex(), QByteArray("000000000000000000" "ff020300" "0000" "00000000"));
}

// Values 4 and 255 stand for the rest of the byte's range, which shares state 254. The cast to int
// makes a failure print a number instead of a character.
TEST(SynResult, ExecResultsMapToStates) {
    const std::pair<uint8_t, int32_t> cases[] = {{0, 0}, {1, 50}, {2, 41}, {3, 42}, {4, 254}, {255, 254}};
    for (auto [exec, state] : cases) EXPECT_EQ(SynResultState(exec), state) << int(exec);
}
