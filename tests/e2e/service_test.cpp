// The service run as systemd sees it: this test plays systemd's side of the notify protocol
// (a datagram socket named in NOTIFY_SOCKET) around the real program and a device.

#include "tests/e2e/peers.h"
#include "tests/e2e/serialpeer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

using namespace zelk::peers;
using namespace zelk::e2e;

// systemd's end: receives what the service sends.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // One byte less than the array, so the zeroed struct keeps its terminator. A path too long
        // would be cut here; the size check below then leaves bound_ false instead of binding the
        // shortened name.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        bound_ = fd_ >= 0 && path.size() < sizeof a.sun_path && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) close(fd_);
    }
    bool bound() const { return bound_; }
    // Waits for a message holding `field` (such as "READY=1"); every message seen is kept.
    bool WaitFor(const std::string& field, int ms) {
        // Taken as it is, unlike in SerialPeer::Reply, so callers scale `ms` themselves.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // Messages already read are searched first, so a field that came earlier still counts,
            // and with `ms` 0 the socket isn't read at all. The newline put in front lets `field`
            // match only at the start of a line, but it may be just the beginning of that line.
            for (const std::string& m : messages)
                if (("\n" + m + "\n").find("\n" + field) != std::string::npos) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            // On a datagram socket each recv takes one whole message, so entries in `messages` are
            // never joined or split.
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0) messages.emplace_back(buf, static_cast<size_t>(n));
        }
    }
    std::string All() const {
        std::string out;
        for (const std::string& m : messages) out += "[" + m + "]\n";
        return out;
    }
    std::vector<std::string> messages;

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST(ServiceRun, ReadyOnlyOnceTheMappingsRelayStoppingOnSigtermThenACleanExit) {
    if (!HavePySerial()) GTEST_SKIP() << "needs /usr/bin/python3 with python3-serial";
    ScratchDir dir("zelk-e2e-service");
    DevSim devsim(kDevsim);
    ASSERT_TRUE(devsim.Start({"--echo", "0", "--echo", "0"}, Scaled(10000))) << devsim.Log();

    // Bound before the launch, so the service finds a receiver from its first message on; what it
    // sends queues in the socket until WaitFor reads.
    NotifySocket systemd(dir.file("notify"));
    ASSERT_TRUE(systemd.bound()) << std::strerror(errno);
    DorvekHome dorvek(kDorvek, dir.path() + "/home");
    dorvek.SetService(true);
    dorvek.Add({"ttySVC0", devsim.Port(0)});
    dorvek.Add({"ttySVC1", devsim.Port(1)});
    // The service inherits these from the test's own environment. They are removed right after the
    // launch, and before its result is checked, so that neither the Python peer nor a later test
    // sees them.
    setenv("NOTIFY_SOCKET", dir.file("notify").c_str(), 1);
    // In microseconds, so 0.4 s.
    setenv("WATCHDOG_USEC", "400000", 1);   // the unit asks for a watchdog
    const bool launched = dorvek.Launch();
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    ASSERT_TRUE(launched);

    ASSERT_TRUE(systemd.WaitFor("READY=1", Scaled(15000))) << systemd.All() << dorvek.Log();
    EXPECT_TRUE(dorvek.AllLinksExist()) << "READY=1 before every port existed";
    // Deadline 0 accepts only what was read up to READY=1. Together with the check of the first
    // message at the end, this puts the status line in the same datagram as READY=1.
    EXPECT_TRUE(systemd.WaitFor("STATUS=2 mapping(s), 0 port(s) open", 0)) << systemd.All();
    EXPECT_FALSE(systemd.WaitFor("STOPPING=1", 0));

    SerialPeer peer;
    // Opening one of the two ports must move the reported count from 0 to 1.
    ASSERT_PRED1(Ok, peer.Ask("open " + dorvek.Link("ttySVC1") + " 115200"));
    ASSERT_EQ(peer.Ask(Exchange(4096, 7, 10000)), "ok 4096") << dorvek.Log();
    EXPECT_TRUE(systemd.WaitFor("STATUS=2 mapping(s), 1 port(s) open", Scaled(10000))) << systemd.All();

    // Stopped while a program still holds a port: the stop is not refused.
    dorvek.child().Signal(SIGTERM);
    EXPECT_TRUE(systemd.WaitFor("STOPPING=1", Scaled(15000))) << systemd.All();
    const auto status = dorvek.child().WaitExit(Scaled(15000));
    EXPECT_TRUE(ExitedCleanly(status)) << DescribeStatus(status) << "\n" << dorvek.Log();
    EXPECT_FALSE(dorvek.AnyLinkExists()) << dorvek.Log();
    std::vector<std::string> said;
    size_t pings = 0;
    for (const std::string& m : systemd.messages) {
        // Pings arrive in between at their own pace, so they are counted apart. Of the others only
        // the first line is kept: "READY=1\nSTATUS=..." becomes "READY=1", and a message without a
        // newline stays whole.
        if (m == "WATCHDOG=1") ++pings;
        else said.push_back(m.substr(0, m.find('\n')));
    }
    // Pings that queued while the test was busy with the peer count too, as the later waits read
    // through them.
    EXPECT_GE(pings, 3u) << "pinged while running\n" << systemd.All();
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.front(), "READY=1") << systemd.All();
    // Reading ended with the message that held STOPPING=1, so this checks that it was that
    // message's first line.
    EXPECT_EQ(said.back(), "STOPPING=1") << systemd.All();
}

}  // namespace
