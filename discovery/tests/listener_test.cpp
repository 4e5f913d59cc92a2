// The listener and the search over loopback: a fake device is a UDP socket on a 127.x.y.z
// address of its own at port 6799 (the devices' port), the searches go there through
// ScanDevAddr.
#include "core/globals.h"
#include "core/msgtext.h"
#include "core/settings.h"
#include "discovery/mustercore.h"
#include "discovery/tests/musterfixture.h"

#include <QRandomGenerator>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zelk;
using zelk::testing::Reply;
using zelk::testing::WaitUntil;

void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// A UDP socket bound to address:port (port 0: any); -1 when the bind fails.
int BoundUdp(const QString& address, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.toLatin1().constData(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

uint16_t LocalPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// A device at a loopback address of its own, on the devices' port.
class FakeDevice {
public:
    FakeDevice() {
        for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
            const quint32 r = QRandomGenerator::global()->generate();
            address_ = QStringLiteral("127.%1.%2.%3").arg(1 + r % 250).arg((r >> 8) % 256).arg(2 + (r >> 16) % 250);
            fd_ = BoundUdp(address_, kMusterDevicePort);
        }
    }
    ~FakeDevice() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    const QString& address() const { return address_; }

    // The next datagram and where it came from; empty after 5 s.
    QByteArray Receive(sockaddr_in* from = nullptr) {
        char buf[1024];
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &len);
        if (from) *from = sa;
        return n < 0 ? QByteArray() : QByteArray(buf, int(n));
    }
    void SendTo(const sockaddr_in& to, const QByteArray& data) {
        ::sendto(fd_, data.constData(), size_t(data.size()), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

private:
    int fd_ = -1;
    QString address_;
};

class MusterListenerTest : public zelk::testing::MusterHome {
protected:
    void StartWith(const std::string& globalSet) {
        ASSERT_TRUE(device.ok());
        StartMuster(globalSet + "ScanDevAddr=" + device.address().toStdString() + "\n");
    }
    // A UDP port that was free a moment ago.
    static uint16_t FreePort() {
        const int fd = BoundUdp("0.0.0.0", 0);
        const uint16_t port = LocalPort(fd);
        ::close(fd);
        return port;
    }
    FakeDevice device;
};

TEST_F(MusterListenerTest, SearchesFromScanDevPortToTheDevicesPortAndListsEachDeviceOnce) {
    const uint16_t scanPort = FreePort();
    StartWith("endevscan=1\nScanDevPort=" + std::to_string(scanPort) + "\n");
    TMusterCore core;
    ASSERT_TRUE(core.OpenMusterListener());
    EXPECT_EQ(core.Listener().Port(), scanPort);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const uint64_t datagrams = core.Listener().Datagrams(), accepted = core.Listener().Accepted();
        sockaddr_in from{};
        const QByteArray search = device.Receive(&from);
        ASSERT_EQ(search, EncodeMusterPacket(TMusterPacket{})) << "344 zero bytes";
        EXPECT_EQ(ntohs(from.sin_port), scanPort);

        QByteArray wrongType = EncodeMusterPacket(Reply("X", 9));
        wrongType[4] = char(mpt_config);
        for (const QByteArray& d : {EncodeMusterPacket(Reply("B", 1)), EncodeMusterPacket(Reply("B", 1)),
                                    EncodeMusterPacket(Reply("A", 2)), EncodeMusterPacket(Reply("C", 3)).left(343),
                                    EncodeMusterPacket(Reply("C", 3)) + 'x', wrongType})
            device.SendTo(from, d);
        ASSERT_TRUE(WaitUntil([&] { return core.Listener().Datagrams() == datagrams + 6; }));
        ASSERT_TRUE(WaitUntil([&] { return core.List()->Count() == 2; }));
        EXPECT_EQ(core.Listener().Accepted(), accepted + 3);
        EXPECT_EQ(core.List()->data(core.List()->index(0, 0), Qt::DisplayRole).toString(), "A");
        EXPECT_EQ(core.StatusText(), FormatMsg(GetMsgText("msg_musterdevnum"), {2}));

        // The next search empties the list; the devices answer it anew.
        ASSERT_EQ(core.Search(), 0);
        EXPECT_EQ(core.List()->Count(), 0);
    }
}

TEST_F(MusterListenerTest, WithDiscoveryOffAUserSearchBindsAPortOfTheSystems) {
    StartWith("endevscan=0\n");
    TMusterCore core;
    ASSERT_TRUE(core.OpenMusterListener());
    EXPECT_FALSE(core.Listener().IsOpen());
    EXPECT_EQ(zelk::testing::ReadFile(home.file("ZELK.INI")).find("ScanDevPort=6799") != std::string::npos, true)
        << "the missing port is written back";

    ASSERT_EQ(core.Search(), 0);
    ASSERT_TRUE(core.Listener().IsOpen());
    EXPECT_NE(core.Listener().Port(), 0);
    sockaddr_in from{};
    ASSERT_EQ(device.Receive(&from).size(), kMusterPacketSize);
    EXPECT_EQ(ntohs(from.sin_port), core.Listener().Port());
    device.SendTo(from, EncodeMusterPacket(Reply("Late", 7)));
    EXPECT_TRUE(WaitUntil([&] { return core.List()->Count() == 1; }));

    // Our own datagram coming back is not a device, even a well-formed reply.
    core.Listener().Send(EncodeMusterPacket(Reply("Self", 8)), "127.0.0.1", core.Listener().Port());
    ASSERT_TRUE(WaitUntil([&] { return core.Listener().Datagrams() == 2; }));
    EXPECT_EQ(core.Listener().Accepted(), 1u);
}

TEST_F(MusterListenerTest, ATakenPortTurnsTheSearchOff) {
    const int taken = BoundUdp("0.0.0.0", 0);
    StartWith("endevscan=1\nScanDevPort=" + std::to_string(LocalPort(taken)) + "\n");
    TMusterCore core;
    EXPECT_FALSE(core.OpenMusterListener());
    EXPECT_FALSE(core.Listener().IsOpen());
    ::close(taken);
}

TEST_F(MusterListenerTest, AFloodOfRepliesIsListedInBatchesAndBounded) {
    StartWith("endevscan=0\n");
    TMusterCore core;
    ASSERT_EQ(core.Search(), 0);
    sockaddr_in from{};
    ASSERT_EQ(device.Receive(&from).size(), kMusterPacketSize);

    // 10000 replies of 2000 devices, each answering five times; sent in steps the listener
    // keeps up with, so the kernel drops none, while the event loop runs only between steps.
    constexpr int kReplies = 10000, kDevices = 2000, kStep = 100;
    for (int i = 0; i < kReplies; ++i) {
        TMusterPacket p = Reply("N" + std::to_string(i % kDevices), uint8_t(i % kDevices));
        p.MacAddr[4] = uint8_t((i % kDevices) >> 8);
        device.SendTo(from, EncodeMusterPacket(p));
        if ((i + 1) % kStep == 0)
            ASSERT_TRUE(WaitUntil([&] { return core.Listener().Datagrams() + core.Listener().Dropped() >= uint64_t(i + 1); }))
                << "after " << i + 1;
    }
    ASSERT_TRUE(WaitUntil([&] { return core.Listener().Accepted() == kReplies && core.List()->Count() == TMusterList::kMaxDevices; }));
    EXPECT_EQ(core.Listener().Dropped(), 0u);
    EXPECT_LT(core.Batches(), uint64_t(kReplies) / 10) << "hand-overs are folded together";

    // Still answering at once: a new search, a new device.
    ASSERT_EQ(core.Search(), 0);
    ASSERT_EQ(device.Receive(&from).size(), kMusterPacketSize);
    device.SendTo(from, EncodeMusterPacket(Reply("Fresh", 1)));
    EXPECT_TRUE(WaitUntil([&] { return core.List()->Count() == 1; }));
}

}  // namespace
