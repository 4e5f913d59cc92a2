// TCP command against a loopback command port: the bytes on the wire, the outcomes and their
// states, report mode 1, and a burst that must leave nothing behind.
#include "sync/synexec.h"
#include "sync/tcpcmd.h"
#include "syncfixture.h"

using namespace zelk;
using namespace zelk::synctest;
using zelk::testing::WaitUntil;

namespace {

// Tests start with TCP as the protocol and no waiting for a reply; those that need a reply or
// report mode switch it on themselves.
class TcpCommand : public SyncFixture {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        GGlobalSet.synprot = sp_tcp;
        SynCmdLock();  // the queue's own descriptor exists before anything is counted
        Set("Syn_CmdTimeout", "500");
        Set("Syn_CmdReadTimeout", QString::number(ScaledMs(1000)));
        Set("Syn_WaiteExecResult", "0");
    }
    CommandPort device_;
};

// Line(4001, 5) gives 0;10;4001;5;0;3;0; followed by two line ends. The second argument is the
// index of the speed, not the speed itself.
std::string Line(int dataPort, int bps) {
    return "0;10;" + std::to_string(dataPort) + ";" + std::to_string(bps) + ";0;3;0;\r\n\r\n";
}

}  // namespace

// Comparing the whole list checks the bytes and also that no second command has arrived; 9600 goes
// out as index 5.
TEST_F(TcpCommand, SendsTheLineWithAnExtraLineEnd) {
    TVSPInfo info = Info(4001, device_.port(), 9600);
    EXPECT_TRUE(SynLineParams(info, syt_linechanged));
    ASSERT_TRUE(device_.WaitFor(4001));
    EXPECT_EQ(device_.Received(), std::vector<std::string>{Line(4001, 5)});
}

// A missing command is proved by the marker's arrival, not by waiting out a time. SynLineParams
// returns true in every case, even for 12345, whose missing index shows only as State 120.
TEST_F(TcpCommand, RequestsAreGatedByValuesSettingsAndTrigger) {
    struct Case {
        const char* what;
        int baud;
        const char* synRemoteDev;
        const char* devMode;
        int synprot;
        TSynTrigger trigger;
        bool sent;
        int state;
    };
    const Case cases[] = {
        {"application set the speed", 9600, "1", "0", sp_tcp, syt_linechanged, true, 0},
        {"connection made, mode 1", 9600, "1", "1", sp_tcp, syt_connected, true, 0},
        {"connection made, mode 0", 9600, "1", "0", sp_tcp, syt_connected, false, 0},
        {"no speed set yet", 0, "1", "1", sp_tcp, syt_connected, false, 0},
        {"switched off", 9600, "0", "1", sp_tcp, syt_linechanged, false, 0},
        {"in-band protocol", 9600, "1", "1", sp_richpacket, syt_linechanged, false, 0},
        {"no trigger", 9600, "1", "1", sp_tcp, syt_none, false, 0},
        {"speed without an index", 12345, "1", "1", sp_tcp, syt_linechanged, false, 120},
    };
    int dataPort = 5000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Nothing here clears the device's list between cases, so each case has its own data port:
        // 5001 for the first, with its marker at 14001.
        ++dataPort;
        Set("SynRemoteDev", c.synRemoteDev);
        Set("Syn_SynDevMode", c.devMode);
        GGlobalSet.synprot = c.synprot;
        TVSPInfo info = Info(dataPort, device_.port(), c.baud);
        EXPECT_TRUE(SynLineParams(info, c.trigger));
        EXPECT_EQ(info.State, c.state);
        // A marker that always goes out: the case's command, if any, arrived before it.
        Set("SynRemoteDev", "1");
        // The in-band case leaves another protocol set, under which the marker would not be sent.
        GGlobalSet.synprot = sp_tcp;
        TVSPInfo marker = Info(9000 + dataPort, device_.port());
        SynLineParams(marker, syt_linechanged);
        ASSERT_TRUE(device_.WaitFor(9000 + dataPort));
        bool seen = false;
        // The separators on both sides keep a port from matching inside a longer number.
        for (const auto& r : device_.Received()) seen |= r.find(";10;" + std::to_string(dataPort) + ";") != std::string::npos;
        EXPECT_EQ(seen, c.sent);
    }
}

// With report mode 1 the outcome reaches State: 0 for done, 41 for a rejected or missing reply, 50
// when nothing listens on the command port.
TEST_F(TcpCommand, OutcomesBecomeStates) {
    GGlobalSet.Syn_CmdReportMode = 1;
    Set("Syn_CmdExecTimeout", QString::number(ScaledMs(5000)));
    struct Case {
        const char* what;
        bool reachable;
        const char* waitReply;
        std::string reply;
        int state;
        int delayMs = 0;  // the device holds the connection this long before it answers or closes
    };
    const Case cases[] = {
        {"reply accepted", true, "1", "0;10;1;0\r\n", 0},
        {"reply with trailing separator", true, "1", "0;10;1;0;\r\n", 0},
        {"wrong code", true, "1", "0;11;1;0\r\n", 41},
        {"three fields", true, "1", "0;10;1\r\n", 41},
        {"no reply within the read time", true, "1", "", 41, 300},
        {"no reply awaited", true, "0", "", 0},
        {"command port closed", false, "0", "", 50},
    };
    // Shorter than the 300 ms for which the silent case holds its connection, so the read time
    // runs out before the device closes.
    Set("Syn_CmdReadTimeout", "100");
    int dataPort = 6000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++dataPort;
        Set("Syn_WaiteExecResult", c.waitReply);
        // Answers are tied to the data port and must be set before the request that carries it.
        device_.SetAnswer(dataPort, {c.reply, c.delayMs});
        TVSPInfo info = Info(dataPort, c.reachable ? device_.port() : UnusedPort());
        EXPECT_TRUE(SynLineParams(info, syt_linechanged));
        EXPECT_EQ(info.State, c.state);
    }
}

TEST_F(TcpCommand, WithoutReportModeAnUnreachableDeviceIsNotWaitedFor) {
    GGlobalSet.Syn_CmdReportMode = 0;
    TVSPInfo info = Info(4001, UnusedPort());
    TExecCmdInfo cmd;
    cmd.RemoteIP = info.PeerIP;
    cmd.CmdPort = info.SynCmdPort;
    // Starting from 7 shows that the 0 expected below was written by the call.
    cmd.ExecResult = 7;
    SynExecCmdTCP(cmd);
    EXPECT_EQ(cmd.ExecResult, 0);
}

// The first request gives up after 50 ms with State 42, while its good reply is held back for 400
// ms. The second is answered with code 11 and must end with 41; if the earlier success reached it,
// State would be 0.
TEST_F(TcpCommand, ALateOutcomeEndsNoOtherWait) {
    GGlobalSet.Syn_CmdReportMode = 1;
    Set("Syn_WaiteExecResult", "1");
    device_.SetAnswer(4001, {"0;10;1;0\r\n", 400});
    device_.SetAnswer(4002, {"0;11;1;0\r\n", 0});

    Set("Syn_CmdExecTimeout", "50");
    TVSPInfo late = Info(4001, device_.port());
    SynLineParams(late, syt_linechanged);
    EXPECT_EQ(late.State, 42);

    // Queued behind the late one: its own (rejected) reply decides, not the late success.
    Set("Syn_CmdExecTimeout", QString::number(ScaledMs(5000)));
    TVSPInfo other = Info(4002, device_.port());
    SynLineParams(other, syt_linechanged);
    EXPECT_EQ(other.State, 41);
    EXPECT_EQ(device_.Received().size(), 2u);
}

TEST_F(TcpCommand, ABurstLeavesNoThreadOrSocketAndEndsWithTheLastSetting) {
    const int threads = ThreadCount();
    const int fds = FdCount();
    const int speeds[] = {9600, 19200, 38400, 57600, 115200};
    // Each index belongs to the speed at the same position above: 19200 goes out as 7.
    const int bpsIndex[] = {5, 7, 9, 10, 11};
    constexpr int kRequests = 1000;
    for (int i = 0; i < kRequests; ++i) {
        TVSPInfo info = Info(4001, device_.port(), speeds[i % 5]);
        SynLineParams(info, syt_linechanged);
    }
    // The last request is number 999, and 999 % 5 is 4: 115200, sent as index 11.
    const std::string last = Line(4001, bpsIndex[(kRequests - 1) % 5]);
    // The conditions must hold in the same look, because the last command can arrive while its
    // thread or socket still exists. The number received is printed on failure but not checked.
    EXPECT_TRUE(WaitUntil([&] {
        const auto got = device_.Received();
        return !got.empty() && got.back() == last && ThreadCount() <= threads && FdCount() <= fds;
    }, 20000)) << "threads " << ThreadCount() << " (was " << threads << "), descriptors " << FdCount() << " (was "
               << fds << "), commands received " << device_.Received().size();
}
