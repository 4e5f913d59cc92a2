// End to end: real serial programs (pyserial, picocom) on dorvek's virtual ports, devsim as
// the serial server behind them, for both client implementations (GlobalSet TCPIPIntf).

#include "tests/e2e/peers.h"
#include "tests/e2e/serialpeer.h"
#include "testing/testsupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace zelk::peers;
using namespace zelk::e2e;
using zelk::testing::TimeScale;


// picocom in a terminal of its own (a pty we hold the master of), as a person would run it.
class Picocom {
public:
    bool Start(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"/usr/bin/picocom"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::forkpty(&terminal_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid_ < 0) return false;
        ::fcntl(terminal_, F_SETFL, ::fcntl(terminal_, F_GETFL) | O_NONBLOCK | O_CLOEXEC);
        return true;
    }
    ~Picocom() {
        if (terminal_ >= 0) ::close(terminal_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void Type(const std::string& keys) const { [[maybe_unused]] auto n = ::write(terminal_, keys.data(), keys.size()); }
    // Everything picocom printed so far.
    const std::string& Screen() {
        char buf[4096];
        for (ssize_t n; (n = ::read(terminal_, buf, sizeof buf)) > 0;) screen_.append(buf, static_cast<size_t>(n));
        return screen_;
    }
    bool WaitScreen(const std::string& text, size_t from, int ms) {
        return zelk::testing::WaitUntil([&] { return Screen().find(text, from) != std::string::npos; }, ms);
    }
    // The wait status after picocom ended, or -1.
    int WaitExit(int ms) {
        int status = -1;
        if (!zelk::testing::WaitUntil([&] {
                Screen();  // keep its terminal drained
                return ::waitpid(pid_, &status, WNOHANG) == pid_;
            }, ms))
            return -1;
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int terminal_ = -1;
    std::string screen_;
};

// devsim with echo ports and dorvek on a temp home mapping one port "ttyE2E<i>" to each.
struct Relay {
    ScratchDir home{"zelk-e2e-home"};
    DevSim devsim{kDevsim};
    DorvekHome dorvek{kDorvek, home.path()};
    std::string Link(int i = 0) const { return dorvek.Link("ttyE2E" + std::to_string(i)); }
};

class RelayTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (!HavePySerial()) GTEST_SKIP() << "needs /usr/bin/python3 with python3-serial";
    }

    void StartRelay(int ports = 1) {
        r_ = std::make_unique<Relay>();
        std::vector<std::string> args;
        for (int i = 0; i < ports; ++i) args.insert(args.end(), {"--echo", "0"});
        ASSERT_TRUE(r_->devsim.Start(args, Scaled(10000))) << r_->devsim.Log();
        r_->dorvek.Set("TCPIPIntf", std::to_string(GetParam()));
        for (int i = 0; i < ports; ++i)
            r_->dorvek.Add({"ttyE2E" + std::to_string(i), r_->devsim.Port(static_cast<size_t>(i))});
        ASSERT_TRUE(r_->dorvek.Start(Scaled(15000)))
            << DescribeStatus(r_->dorvek.child().WaitExit(0)) << "\n" << r_->dorvek.Log();
    }
    std::string Link(int i = 0) const { return r_->Link(i); }
    std::string DorvekLog() const { return r_->dorvek.Log(); }

    // The end of every test: dorvek leaves on the signal, exit code 0, every link removed.
    void ExpectCleanEnd(int signo = SIGTERM) {
        r_->dorvek.child().Signal(signo);
        const auto status = r_->dorvek.child().WaitExit(Scaled(15000));
        EXPECT_TRUE(ExitedCleanly(status)) << DescribeStatus(status) << "\n" << DorvekLog();
        EXPECT_FALSE(r_->dorvek.AnyLinkExists()) << "links left in " << r_->dorvek.PortDir();
    }

    std::unique_ptr<Relay> r_;
};

std::string IntfName(const ::testing::TestParamInfo<int>& info) {
    return info.param == 1 ? "RawSockets" : "BlockingClient";
}

// Sizes around the pty's and the transfer buffers' edges, up to 1 MiB.
TEST_P(RelayTest, PySerialExchangesEverySizeAtBothSpeeds) {
    StartRelay();
    SerialPeer peer;
    ASSERT_PRED1(Ok, peer.Ask("open " + Link() + " 9600"));
    uint64_t seed = 1;
    for (const int baud : {9600, 115200}) {
        SCOPED_TRACE("baud " + std::to_string(baud));
        ASSERT_EQ(peer.Ask("baud " + std::to_string(baud)), "ok " + std::to_string(baud));
        for (const size_t size : {size_t{1}, size_t{100}, size_t{4095}, size_t{4096}, size_t{16385}, size_t{65537},
                                  size_t{1} << 20}) {
            const std::string reply = peer.Ask(Exchange(size, seed++, 20000), 25000);
            EXPECT_EQ(reply, "ok " + std::to_string(size)) << "size " << size << "\n" << DorvekLog();
        }
    }
    ASSERT_PRED1(Ok, peer.Ask("close"));
    ExpectCleanEnd();
}

TEST_P(RelayTest, PortSurvivesARestartOfTheServer) {
    StartRelay();
    SerialPeer peer;
    ASSERT_PRED1(Ok, peer.Ask("open " + Link() + " 115200"));
    ASSERT_EQ(peer.Ask(Exchange(4096, 1, 10000)), "ok 4096");

    DevSim& devsim = r_->devsim;
    const std::string port = std::to_string(devsim.Port(0));
    ASSERT_TRUE(devsim.Stop(Scaled(10000))) << devsim.Log();
    ASSERT_TRUE(devsim.Start({"--echo", port}, Scaled(10000))) << "port " << port << " taken meanwhile?\n" << devsim.Log();
    // The port stays open all along; what was written while the server was gone may be lost,
    // but once a probe comes back the stream must be whole again.
    const std::string echoed = peer.Ask("until-echo " + std::to_string(Scaled(20000)), 25000);
    ASSERT_PRED1(Ok, echoed) << DorvekLog();
    EXPECT_EQ(peer.Ask(Exchange(65537, 2, 20000), 25000), "ok 65537") << DorvekLog();
    ASSERT_PRED1(Ok, peer.Ask("close"));
    ExpectCleanEnd();
}

// Several ports moving data at the same time, then either stop signal.
TEST_P(RelayTest, EveryPortRelaysAndAllLinksGoOnEitherSignal) {
    constexpr int kPorts = 3;
    for (const int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo == SIGTERM ? "SIGTERM" : "SIGINT");
        StartRelay(kPorts);
        std::vector<std::unique_ptr<SerialPeer>> peers;
        for (int i = 0; i < kPorts; ++i) {
            peers.push_back(std::make_unique<SerialPeer>());
            ASSERT_PRED1(Ok, peers.back()->Ask("open " + Link(i) + " 115200"));
        }
        for (int i = 0; i < kPorts; ++i)
            ASSERT_TRUE(peers[static_cast<size_t>(i)]->Send(Exchange(262144, 10 + static_cast<uint64_t>(i), 20000)));
        for (auto& p : peers) EXPECT_EQ(p->Reply(25000), "ok 262144") << DorvekLog();
        for (auto& p : peers) ASSERT_PRED1(Ok, p->Ask("close"));
        ExpectCleanEnd(signo);
    }
}

// Server mode: dorvek listens, the device connects in, drops its connection and comes back.
TEST(ServerRelay, PySerialThroughAConnectingDeviceSurvivesItsReconnect) {
    if (!HavePySerial()) GTEST_SKIP() << "needs /usr/bin/python3 with python3-serial";
    Relay r;
    const uint16_t port = FreeLoopbackPort();
    ASSERT_NE(port, 0);
    r.dorvek.Set("RunMode", "Server");
    r.dorvek.Add({"ttyE2E0", port, "127.0.0.1", "Server"});
    ASSERT_TRUE(r.dorvek.Start(Scaled(15000))) << DescribeStatus(r.dorvek.child().WaitExit(0)) << "\n" << r.dorvek.Log();
    const std::vector<std::string> device = {"--retry-ms", "100", "--connect-echo", "127.0.0.1:" + std::to_string(port)};
    ASSERT_TRUE(r.devsim.Start(device, Scaled(10000))) << r.devsim.Log();

    SerialPeer peer;
    ASSERT_PRED1(Ok, peer.Ask("open " + r.Link() + " 115200"));
    ASSERT_PRED1(Ok, peer.Ask("until-echo " + std::to_string(Scaled(20000)), 25000)) << r.dorvek.Log();
    uint64_t seed = 1;
    for (const size_t size : {size_t{1}, size_t{4096}, size_t{65537}, size_t{1} << 20})
        EXPECT_EQ(peer.Ask(Exchange(size, seed++, 20000), 25000), "ok " + std::to_string(size)) << r.dorvek.Log();

    // The device goes away and connects again; the port stays open all along.
    ASSERT_TRUE(r.devsim.Stop(Scaled(10000))) << r.devsim.Log();
    ASSERT_TRUE(r.devsim.Start(device, Scaled(10000))) << r.devsim.Log();
    ASSERT_PRED1(Ok, peer.Ask("until-echo " + std::to_string(Scaled(20000)), 25000)) << r.dorvek.Log();
    EXPECT_EQ(peer.Ask(Exchange(65537, seed++, 20000), 25000), "ok 65537") << r.dorvek.Log();
    ASSERT_PRED1(Ok, peer.Ask("close"));

    r.dorvek.child().Signal(SIGTERM);
    const auto status = r.dorvek.child().WaitExit(Scaled(15000));
    EXPECT_TRUE(ExitedCleanly(status)) << DescribeStatus(status) << "\n" << r.dorvek.Log();
    EXPECT_FALSE(r.dorvek.AnyLinkExists());
}

// UDP mode: the port's datagrams go to a devsim UDP echo on loopback, which sends them back to
// the port's receive end point. Datagrams have no flow control, so the program writes at a pace
// the socket buffers hold; what it gets back must still be every byte, in order.
TEST(UdpRelay, PySerialThroughAUdpEchoBothWays) {
    if (!HavePySerial()) GTEST_SKIP() << "needs /usr/bin/python3 with python3-serial";
    Relay r;
    const uint16_t portRecv = FreeLoopbackPort();
    ASSERT_NE(portRecv, 0);
    ASSERT_TRUE(r.devsim.Start({"--udp-echo", "0:127.0.0.1:" + std::to_string(portRecv)}, Scaled(10000))) << r.devsim.Log();
    r.dorvek.Set("RunMode", "UDP_BC");
    r.dorvek.Add({"ttyE2E0", portRecv, "127.0.0.1", "UDP_BC", "127.0.0.1:" + std::to_string(r.devsim.Port(0))});
    ASSERT_TRUE(r.dorvek.Start(Scaled(15000))) << DescribeStatus(r.dorvek.child().WaitExit(0)) << "\n" << r.dorvek.Log();

    SerialPeer peer;
    ASSERT_PRED1(Ok, peer.Ask("open " + r.Link() + " 115200"));
    uint64_t seed = 1;
    // Slower under sanitizers, which slow every reader down.
    const int pace = static_cast<int>((2 << 20) / TimeScale());
    for (const size_t size : {size_t{1}, size_t{16384}, size_t{16385}, size_t{65537}, size_t{1} << 20})
        EXPECT_EQ(peer.Ask(Exchange(size, seed++, 10000, pace), 15000), "ok " + std::to_string(size))
            << r.dorvek.Log() << r.devsim.Log();
    ASSERT_PRED1(Ok, peer.Ask("close"));

    r.dorvek.child().Signal(SIGINT);
    const auto status = r.dorvek.child().WaitExit(Scaled(15000));
    EXPECT_TRUE(ExitedCleanly(status)) << DescribeStatus(status) << "\n" << r.dorvek.Log();
    EXPECT_FALSE(r.dorvek.AnyLinkExists());
}

// picocom sets 115200 on the port and shows what the server echoes of the typed keys.
TEST_P(RelayTest, PicocomTypesAndSeesTheEcho) {
    if (::access("/usr/bin/picocom", X_OK) != 0) GTEST_SKIP() << "needs picocom";
    StartRelay();
    Picocom picocom;
    ASSERT_TRUE(picocom.Start({"-b", "115200", Link()}));
    ASSERT_TRUE(picocom.WaitScreen("Terminal ready", 0, Scaled(10000))) << picocom.Screen();
    const size_t banner = picocom.Screen().size();

    // The first keys may go while the connection is still being made: type until one comes back.
    int probes = 0;
    ASSERT_TRUE(zelk::testing::WaitUntil([&] {
        picocom.Type("probe-" + std::to_string(++probes) + ";");
        return picocom.WaitScreen("probe-", banner, 200);
    }, 20000)) << picocom.Screen() << "\n" << DorvekLog();
    const size_t probed = picocom.Screen().size();
    const std::string line = "The quick brown fox 0123456789 ~!@#$%^&*()";
    picocom.Type(line);
    EXPECT_TRUE(picocom.WaitScreen(line, probed, Scaled(10000))) << picocom.Screen();

    // The speed picocom asked for is the port's line setting.
    const int fd = ::open(Link().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B115200));
    ::close(fd);

    picocom.Type("\x01\x18");  // C-a C-x: leave
    const int status = picocom.WaitExit(Scaled(10000));
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << picocom.Screen();
    ExpectCleanEnd();
}

INSTANTIATE_TEST_SUITE_P(Intf, RelayTest, ::testing::Values(0, 1), IntfName);

}  // namespace
