/*
 * Pins down the helpers around the mapping record: what a reset leaves behind, when a mapping or
 * its line settings count as usable, and the exact words for modes, parity, stop bits and states.
 * The reset tests depend on settings, so they install a scratch store as the global one. Expected
 * summary and state texts use the same message lookup as the code, which checks the chosen key and
 * not its wording.
 */
#include "core/globals.h"
#include "core/inistore.h"
#include "core/msgtext.h"
#include "core/types.h"
#include "testing/testsupport.h"

#include <gtest/gtest.h>

using namespace zelk;

namespace {

// A settings store in a scratch folder, installed as GConfig for the test's lifetime.
struct ScratchConfig {
    // Declared before the store, whose path comes from it, so the folder is made first and removed
    // last.
    zelk::testing::TempDir dir;
    IniStore store{dir.file("ZELK.INI")};
    ScratchConfig() { GConfig = &store; }
    // Runs before the store member is destroyed, so GConfig does not point at a dead store. It
    // leaves null, not the earlier value.
    ~ScratchConfig() { GConfig = nullptr; }
};

}  // namespace

TEST(VSPInfo, ResetGivesMarkersAndConfiguredCommandPort) {
    ScratchConfig cfg;
    cfg.store.WriteString("GlobalSet", "Syn_CmdPort", "6200");
    TVSPInfo info;
    // Fields are dirtied first, otherwise a reset that did nothing would pass on the defaults.
    info.SerialName = "COM5";
    info.Port = 99;
    info.State = 100;
    info.IsOpen = true;
    ResetVSPInfo(info);
    EXPECT_TRUE(info.SerialName.isEmpty());
    EXPECT_EQ(info.Port, 0);
    EXPECT_EQ(info.ListIndex, -1);
    EXPECT_EQ(info.BaudState, -1);
    EXPECT_EQ(info.State, 0);
    EXPECT_FALSE(info.IsOpen);
    EXPECT_EQ(info.SynCmdPort, 6200);
}

TEST(VSPInfo, ResetWritesBackMissingCommandPort) {
    ScratchConfig cfg;
    TVSPInfo info;
    ResetVSPInfo(info);
    // The store is empty here, so 6100 is the built-in default for the missing key.
    EXPECT_EQ(info.SynCmdPort, 6100);
    QString v;
    // A second store opened on the same file shows that the default reached the disk, not just the
    // first store's memory.
    ASSERT_TRUE(IniStore(cfg.dir.file("ZELK.INI")).ReadString("GlobalSet", "Syn_CmdPort", v));
    EXPECT_EQ(v, "6100");
}

TEST(VSPInfo, CompleteAndLineParams) {
    TVSPInfo i;
    EXPECT_FALSE(VSPInfoComplete(i));
    i.SerialName = "COM1";
    i.IPAddr = "10.0.0.1";
    // Name and address are set, but MapMode is still rm_none. Port stays 0 throughout and does not
    // matter.
    EXPECT_FALSE(VSPInfoComplete(i));
    i.MapMode = rm_master;
    EXPECT_TRUE(VSPInfoComplete(i));

    // Only the baud rate fails here: 0 is a valid index for parity and stop bits, but no usable
    // speed.
    EXPECT_FALSE(VSPLineParamsValid(i));
    i.BaudRate = 9600;
    EXPECT_TRUE(VSPLineParamsValid(i));
    i.Parity = -1;
    EXPECT_FALSE(VSPLineParamsValid(i));
}

TEST(TextConversions, ActiveAndRunMode) {
    EXPECT_EQ(ActiveToText(true), "Active");
    EXPECT_EQ(ActiveToText(false), "InActive");
    struct { const char* text; bool active; } actives[] = {
        {"Active", true}, {"active", false}, {"InActive", false}, {"", false}, {"Active ", false}};
    for (auto& c : actives) EXPECT_EQ(TextToActive(c.text), c.active) << c.text;

    struct { const char* text; bool ok; TRunMode mode; } modes[] = {
        {"Client", true, rm_master}, {"Server", true, rm_slave}, {"UDP_BC", true, rm_udpb},
        {"client", false, rm_none}, {"", false, rm_none}, {"udp_bc", false, rm_none}};
    for (auto& c : modes) {
        // Preset because a rejected text leaves `m` untouched; it is compared only after a
        // success, then turned back into the same word.
        TRunMode m = rm_none;
        EXPECT_EQ(TextToRunMode(c.text, m), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(m, c.mode);
            QString back;
            EXPECT_TRUE(RunModeToText(m, back));
            EXPECT_EQ(back, c.text);
        }
    }
    // Starts non-empty to show that failure clears the text.
    QString t = "x";
    EXPECT_FALSE(RunModeToText(rm_none, t));
    EXPECT_TRUE(t.isEmpty());
}

TEST(TextConversions, ParityAndStopBits) {
    // The two tables differ in length: 3 and 4 are parities but no stop bits, while 5 and -1 lie
    // outside both.
    struct { int v; const char* parity; const char* stop; } cases[] = {
        {0, "N", "1"}, {1, "O", "1.5"}, {2, "E", "2"}, {3, "M", "none"}, {4, "S", "none"},
        {5, "none", "none"}, {-1, "none", "none"}};
    for (auto& c : cases) {
        EXPECT_EQ(ParityLetter(c.v), c.parity) << c.v;
        EXPECT_EQ(StopBitsText(c.v), c.stop) << c.v;
    }
}

TEST(TextConversions, ConfigSummary) {
    TVSPInfo i;
    i.IsOpen = true;
    i.BaudRate = 115200;
    i.Parity = 1;
    i.DataBits = 8;
    i.StopBits = 2;
    EXPECT_EQ(VSPConfigSummary(i), GetMsgText("cfg_open") + ",115200,O,8,2");
    i.IsOpen = false;
    // An index outside the table yields "none" for that field and leaves the rest of the line
    // intact.
    i.StopBits = 7;
    EXPECT_EQ(VSPConfigSummary(i), GetMsgText("cfg_close") + ",115200,O,8,none");
}

TEST(StateText, TableAndConsume) {
    // 42 and 254 are declared states without a text of their own, so they share the unknown key
    // with 7, which is no declared state.
    struct { int state; const char* key; } cases[] = {
        {0, "msg_active"}, {41, "msg_cmdremotenotresponse"}, {42, "unknowrstate"},
        {50, "msg_synportfalseerror"}, {100, "msg_openserial"}, {101, "msg_closeserial"},
        {102, "msg_seriallineupdate"}, {120, "msg_notSupportLineparam"}, {254, "unknowrstate"},
        {60, "msg_linenotsynced"}, {62, "msg_devicelineerror"}, {63, "msg_telnetbroken"},
        {7, "unknowrstate"}};
    for (auto& c : cases) {
        TVSPInfo i;
        i.State = c.state;
        QString text;
        EXPECT_EQ(VSPStateText(i, false, text), c.state == 0) << c.state;
        EXPECT_EQ(text, GetMsgText(c.key)) << c.state;
        EXPECT_EQ(i.State, c.state);
    }

    TVSPInfo i;
    i.State = 100;
    QString text;
    // The call reports the state it found and then clears it, so the next call sees an active
    // mapping.
    EXPECT_FALSE(VSPStateText(i, true, text));
    EXPECT_EQ(text, GetMsgText("msg_openserial"));
    EXPECT_EQ(i.State, 0);
    EXPECT_TRUE(VSPStateText(i, true, text));
    EXPECT_EQ(text, GetMsgText("msg_active"));
}
