// End to end: a serial program changes the speed of a virtual port, and the device behind the
// mapping hears of it by each synchronisation protocol. devsim records what reached it.

#include "tests/e2e/peers.h"
#include "tests/e2e/serialpeer.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

using namespace zelk::peers;
using namespace zelk::e2e;

// The index sections of the shipped settings file: their text, and key -> index per section.
struct ShippedIndices {
    std::string text;
    std::map<std::string, std::map<int, int>> index;

    ShippedIndices() {
        std::istringstream in(ReadText(ZELK_RUNTIME_DIR "/ZELK.INI"));
        std::string section;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty() && line.front() == '[') section = line.substr(1, line.find(']') - 1);
            if (section.size() < 6 || section.compare(section.size() - 5, 5, "index") != 0) continue;
            text += line + "\n";
            const size_t eq = line.find('=');
            if (eq != std::string::npos) index[section][std::stoi(line.substr(0, eq))] = std::stoi(line.substr(eq + 1));
        }
    }
    // "bps=B parity=P data=D stop=S" for a speed with no parity, 8 data bits, one stop bit.
    std::string Fields(int baud) {
        return "bps=" + std::to_string(index["bpsindex"][baud]) + " parity=" + std::to_string(index["parityindex"][0]) +
               " data=" + std::to_string(index["databitindex"][8]) + " stop=" + std::to_string(index["stopbitindex"][0]);
    }
    std::string Numbers(int baud) {
        return std::to_string(index["bpsindex"][baud]) + ";" + std::to_string(index["parityindex"][0]) + ";" +
               std::to_string(index["databitindex"][8]) + ";" + std::to_string(index["stopbitindex"][0]) + ";";
    }
};

class LineSyncE2E : public ::testing::TestWithParam<int> {};

std::string ProtocolName(const ::testing::TestParamInfo<int>& info) {
    static const char* const names[] = {"TcpCommand", "UdpWorker", "UdpDirect", "InBandHeader"};
    return names[info.param];
}

TEST_P(LineSyncE2E, TheProgramsSpeedChangeReachesTheDevice) {
    if (!HavePySerial()) GTEST_SKIP() << "needs /usr/bin/python3 with python3-serial";
    const int synprot = GetParam();
    ShippedIndices shipped;
    ASSERT_TRUE(shipped.index["bpsindex"].count(9600) && shipped.index["bpsindex"].count(115200)) << shipped.text;

    ScratchDir home("zelk-e2e-sync");
    const std::string record = home.file("record.log");
    DevSim devsim(kDevsim);
    ASSERT_TRUE(devsim.Start({"--record", record, "--cmd-port", "0", "--udp-sync", "0", "--rich-echo", "0", "--echo", "0"},
                             Scaled(10000)))
        << devsim.Log();
    const uint16_t cmdPort = devsim.Port(0), udpPort = devsim.Port(1), richPort = devsim.Port(2), echoPort = devsim.Port(3);
    const uint16_t dataPort = synprot == 3 ? richPort : echoPort;

    DorvekHome dorvek(kDorvek, home.path() + "/home");
    dorvek.Set("synprot", std::to_string(synprot));
    dorvek.Set("Syn_CmdPort", std::to_string(synprot == 0 ? cmdPort : udpPort));
    dorvek.Add({"ttySYNC0", dataPort});
    dorvek.AddText("\n" + shipped.text);
    ASSERT_TRUE(dorvek.Start(Scaled(15000))) << DescribeStatus(dorvek.child().WaitExit(0)) << "\n" << dorvek.Log();

    SerialPeer peer;
    ASSERT_PRED1(Ok, peer.Ask("open " + dorvek.Link("ttySYNC0") + " 9600"));
    ASSERT_EQ(peer.Ask("baud 115200"), "ok 115200");
    if (synprot == 3) {
        // A program that only reads: the new speed reaches the device without any write.
        const std::string header = "rich " + std::to_string(richPort) + " " + shipped.Fields(115200) + " len=0\n";
        EXPECT_TRUE(WaitFor([&] { return ReadText(record).find(header) != std::string::npos; }, Scaled(5000)))
            << "wanted " << header << "recorded:\n"
            << ReadText(record);
    }
    // Data still flows (in-band: the device strips the headers and echoes the payload).
    ASSERT_EQ(peer.Ask(Exchange(10, 1, 10000)), "ok 10") << dorvek.Log();

    // What the device may hear: the settings at 9600 (a later change may replace that command
    // before it leaves) and, last of its kind, those at 115200.
    std::string kind, at9600, at115200;
    const std::string port = std::to_string(dataPort);
    switch (synprot) {
        case 0:
            kind = "cmd " + std::to_string(cmdPort) + " ";
            at9600 = kind + "0;10;" + port + ";" + shipped.Numbers(9600);
            at115200 = kind + "0;10;" + port + ";" + shipped.Numbers(115200);
            break;
        case 1:
        case 2:
            kind = "udp-sync " + std::to_string(udpPort) + " ";
            at9600 = kind + "magic=112233 code=10 port=" + port + " " + shipped.Fields(9600);
            at115200 = kind + "magic=112233 code=10 port=" + port + " " + shipped.Fields(115200);
            break;
        default:
            kind = "rich " + std::to_string(richPort) + " ";
            at115200 = kind + shipped.Fields(115200) + " len=10";
    }
    const auto records = [&] {
        std::vector<std::string> lines;
        std::istringstream in(ReadText(record));
        for (std::string line; std::getline(in, line);)
            if (line.rfind(kind, 0) == 0 && (synprot != 3 || line.find(" len=0") == std::string::npos)) lines.push_back(line);
        return lines;
    };
    EXPECT_TRUE(WaitFor([&] { return !records().empty() && records().back() == at115200; }, Scaled(10000)))
        << "wanted last: " << at115200 << "\nrecorded:\n"
        << ReadText(record) << "\n"
        << dorvek.Log();
    for (const std::string& line : records())
        EXPECT_TRUE(line == at115200 || (!at9600.empty() && line == at9600)) << "unexpected record: " << line;
    if (synprot == 0) {
        // Each command is followed by the empty line that ends it (recorded when it arrives).
        const auto blankAfterLast = [&] {
            const std::string log = ReadText(record);
            const size_t last = log.rfind(at115200);
            return last != std::string::npos && log.find("cmd-blank " + std::to_string(cmdPort), last) != std::string::npos;
        };
        EXPECT_TRUE(WaitFor(blankAfterLast, Scaled(5000))) << ReadText(record);
    }
    if (synprot == 3) {
        EXPECT_NE(ReadText(record).find(" len=0\n"), std::string::npos) << "a header of its own when the link is made\n"
                                                                        << ReadText(record);
    } else {
        EXPECT_EQ(ReadText(record).find("rich "), std::string::npos) << "no header in the data stream";
    }
    ASSERT_PRED1(Ok, peer.Ask("close"));
    dorvek.child().Signal(SIGTERM);
    EXPECT_TRUE(ExitedCleanly(dorvek.child().WaitExit(Scaled(15000)))) << dorvek.Log();
}

INSTANTIATE_TEST_SUITE_P(Protocols, LineSyncE2E, ::testing::Values(0, 1, 2, 3), ProtocolName);

}  // namespace
