// End to end with the Telnet port control (synprot 4): a pyserial program on dorvek's port
// changes the line settings, the serial port behind a real device server follows, and every
// byte value passes both ways. Device servers: ser2net (telnet(rfc2217) accepter on a socat
// pseudo-terminal pair) and pyserial's own rfc2217.PortManager; both client implementations.

#include "tests/e2e/peers.h"
#include "tests/e2e/serialpeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <fcntl.h>
#include <termios.h>
#include <thread>

namespace {

using namespace zelk::peers;
using namespace zelk::e2e;

// The far end of the device: echoes what the device server's serial port sends.
class FarEcho {
public:
    explicit FarEcho(const std::string& path) : fd_(OpenRaw(path, 9600, true)) {
        if (fd_ >= 0) thread_ = std::thread([this] { Run(); });
    }
    ~FarEcho() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    void Run() {
        std::string pending;
        char buf[65536];
        while (!stop_) {
            pollfd p{fd_, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            if (p.revents & POLLIN) {
                const ssize_t n = ::read(fd_, buf, sizeof buf);
                if (n > 0) pending.append(buf, static_cast<size_t>(n));
            }
            if (!pending.empty()) {
                const ssize_t n = ::write(fd_, pending.data(), pending.size());
                if (n > 0) pending.erase(0, static_cast<size_t>(n));
            }
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Speed, stop bits and odd parity of a serial port as its own termios tells (a pseudo-terminal
// keeps PARODD but clears PARENB).
std::string LineOf(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "cannot open";
    termios t{};
    ::tcgetattr(fd, &t);
    ::close(fd);
    const speed_t s = cfgetospeed(&t);
    const int baud = s == B9600 ? 9600 : s == B19200 ? 19200 : s == B115200 ? 115200 : -1;
    return std::to_string(baud) + ((t.c_cflag & CSTOPB) ? " 2" : " 1") + ((t.c_cflag & PARODD) ? " O" : " N");
}

class ComPortE2E : public ::testing::TestWithParam<int> {
protected:
    void StartDorvek(DorvekHome& dorvek, uint16_t port) {
        dorvek.Set("synprot", "4");
        dorvek.Set("TCPIPIntf", std::to_string(GetParam()));
        dorvek.Add({"ttyRFC0", port});
        ASSERT_TRUE(dorvek.Start(Scaled(15000))) << dorvek.Log();
    }
    void StopDorvek(DorvekHome& dorvek) {
        EXPECT_TRUE(ExitedCleanly(dorvek.Stop(Scaled(15000)))) << dorvek.Log();
    }
};

std::string IntfName(const ::testing::TestParamInfo<int>& info) { return info.param ? "RawSockets" : "BlockingClient"; }

TEST_P(ComPortE2E, Ser2netFollowsTheProgramsSettingsAndPassesEveryByte) {
    if (!HavePySerial() || !Ser2NetDevice::Available()) GTEST_SKIP() << "needs pyserial, ser2net and socat";
    ScratchDir dir("zelk-e2e-rfc2217");
    Ser2NetDevice s2n;
    ASSERT_TRUE(s2n.Start(dir.path(), true, Scaled(5000))) << s2n.Log();
    FarEcho echo(s2n.far());
    ASSERT_TRUE(echo.ok());
    DorvekHome dorvek(kDorvek, dir.path() + "/home");
    ASSERT_NO_FATAL_FAILURE(StartDorvek(dorvek, s2n.port()));

    SerialPeer peer;
    ASSERT_EQ(peer.Ask("open " + dorvek.Link("ttyRFC0") + " 9600"), "ok");
    ASSERT_EQ(peer.Ask("line 19200 1 N"), "ok");
    EXPECT_TRUE(WaitFor([&] { return LineOf(s2n.dev()) == "19200 1 N"; }, Scaled(5000))) << LineOf(s2n.dev());
    ASSERT_EQ(peer.Ask("line 115200 2 O"), "ok");
    EXPECT_TRUE(WaitFor([&] { return LineOf(s2n.dev()) == "115200 2 O"; }, Scaled(5000))) << LineOf(s2n.dev());

    // 1 MiB of every byte value with runs of 0xFF, there and back through ser2net.
    EXPECT_EQ(peer.Ask("exchange 1048576 1001 60000", 70000), "ok 1048576") << dorvek.Log();
    EXPECT_EQ(LineOf(s2n.dev()), "115200 2 O") << "the data changed no setting";
    EXPECT_EQ(dorvek.Log().find("not synchronised"), std::string::npos) << dorvek.Log();
    ASSERT_EQ(peer.Ask("close"), "ok");
    StopDorvek(dorvek);
}

TEST_P(ComPortE2E, PySerialsPortManagerFollowsTheProgramsSettings) {
    if (!HavePySerial()) GTEST_SKIP() << "needs /usr/bin/python3 with python3-serial";
    ScratchDir dir("zelk-e2e-portmanager");
    Child device;
    ASSERT_TRUE(device.Start({kPython, ZELK_SOURCE_DIR "/tests/e2e/rfc2217_device.py", dir.file("ready"),
                              dir.file("lines")},
                             dir.file("device.log")));
    ASSERT_TRUE(WaitFor([&] { return Exists(dir.file("ready")); }, Scaled(10000))) << ReadText(dir.file("device.log"));
    const uint16_t port = static_cast<uint16_t>(std::stoi(ReadText(dir.file("ready"))));
    DorvekHome dorvek(kDorvek, dir.path() + "/home");
    ASSERT_NO_FATAL_FAILURE(StartDorvek(dorvek, port));

    SerialPeer peer;
    ASSERT_EQ(peer.Ask("open " + dorvek.Link("ttyRFC0") + " 9600"), "ok");
    // A setting made before a write is on the wire before that write's bytes, at the start of
    // a connection and in the middle of a stream alike.
    ASSERT_EQ(peer.Ask("line 115200 2 O"), "ok");
    EXPECT_EQ(peer.Ask("exchange 200000 1002 30000", 40000), "ok 200000")
        << dorvek.Log() << "device:\n" << ReadText(dir.file("device.log"));
    ASSERT_EQ(peer.Ask("line 19200 1 N"), "ok");
    EXPECT_EQ(peer.Ask("exchange 20000 1004 30000", 40000), "ok 20000")
        << dorvek.Log() << "device:\n" << ReadText(dir.file("device.log"));
    std::string dataAt;
    std::istringstream in(ReadText(dir.file("lines")));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("data-at ", 0) == 0) dataAt += line + "\n";
    EXPECT_EQ(dataAt, "data-at 115200 2 O\ndata-at 19200 1 N\n") << ReadText(dir.file("lines")) << ReadText(dir.file("device.log"));
    ASSERT_EQ(peer.Ask("close"), "ok");
    StopDorvek(dorvek);
}

TEST_P(ComPortE2E, ADeviceWithoutTheOptionStillRelaysAndSaysSo) {
    if (!HavePySerial()) GTEST_SKIP() << "needs /usr/bin/python3 with python3-serial";
    // A plain echo: it returns our offers as its own, and refuses nothing it understands.
    DevSim devsim(kDevsim);
    ASSERT_TRUE(devsim.Start({"--echo", "0"}, Scaled(10000))) << devsim.Log();
    ScratchDir home("zelk-e2e-rfc2217-plain");
    DorvekHome dorvek(kDorvek, home.path() + "/home");
    ASSERT_NO_FATAL_FAILURE(StartDorvek(dorvek, devsim.Port(0)));

    SerialPeer peer;
    ASSERT_EQ(peer.Ask("open " + dorvek.Link("ttyRFC0") + " 9600"), "ok");
    EXPECT_EQ(peer.Ask("exchange 100000 1003 30000", 40000), "ok 100000") << dorvek.Log();
    EXPECT_TRUE(WaitFor([&] { return dorvek.Log().find("not synchronised") != std::string::npos; }, Scaled(10000)))
        << dorvek.Log();
    ASSERT_EQ(peer.Ask("close"), "ok");
    StopDorvek(dorvek);
}

INSTANTIATE_TEST_SUITE_P(Intf, ComPortE2E, ::testing::Values(0, 1), IntfName);

}  // namespace
