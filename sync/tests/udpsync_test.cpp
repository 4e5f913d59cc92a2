// UDP synchronisation through both workers: the datagram's bytes, only real changes sent,
// registration rules.
#include "sync/synexec.h"
#include "sync/udpsync.h"
#include "syncfixture.h"

#include <arpa/inet.h>

using namespace zelk;
using namespace zelk::synctest;

namespace {

// The device's sync port: a UDP socket of the test on 127.0.0.1.
class SyncPort {
public:
    SyncPort() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in sa = Loopback(0);
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        port_ = BoundPort(fd_.get());
    }
    int port() const { return port_; }
    // The next datagram, or empty after the deadline.
    QByteArray Next(int ms = 5000) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, ScaledMs(ms)) <= 0) return {};
        char buf[256];
        const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        return n > 0 ? QByteArray(buf, static_cast<int>(n)) : QByteArray();
    }

private:
    Fd fd_;
    int port_ = 0;
};

QByteArray Datagram(int dataPort, const char* indices) {
    QByteArray port(4, '\0');
    for (int i = 0; i < 4; ++i) port[i] = static_cast<char>((dataPort >> (8 * i)) & 0xFF);
    return QByteArray::fromHex("69B601000A") + port + QByteArray::fromHex(indices) + QByteArray::fromHex("0000");
}

class UdpSync : public SyncFixture, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        SetIndex(kSecBpsIndex, 9600, 6);  // the device of this test numbers 9600 as 6
        GGlobalSet.synprot = GetParam();
        GGlobalSet.SynRemoteDev = true;
        SynCreateWorker(GetParam());
    }
    void TearDown() override {
        SynFreeWorker();
        SyncFixture::TearDown();
    }
    void Request(TVSPInfo info, bool onConnect = false) {
        info.SynOnConnect = onConnect;
        EXPECT_TRUE(SynLineParams(info, onConnect ? syt_connected : syt_linechanged));
        EXPECT_EQ(info.State, 0);  // UDP requests always count as done
    }
    SyncPort device_;
};

}  // namespace

TEST_P(UdpSync, SendsOneDatagramPerRealChange) {
    const TVSPInfo info = Info(0x12345, device_.port(), 9600);
    SynRegisterPort(info);
    Request(info);
    EXPECT_EQ(device_.Next().toHex(), Datagram(0x12345, "06000300").toHex());
    Request(info);  // the same values again: nothing
    TVSPInfo faster = info;
    faster.BaudRate = 115200;
    Request(faster);
    EXPECT_EQ(device_.Next().toHex(), Datagram(0x12345, "0b000300").toHex());
    // A new connection sends the values again: the device may have been restarted.
    Request(faster, true);
    EXPECT_EQ(device_.Next().toHex(), Datagram(0x12345, "0b000300").toHex());
}

TEST_P(UdpSync, OnlyRegisteredCompleteMappingsAreServed) {
    TVSPInfo noMode = Info(4002, device_.port(), 9600, "ttyS2");
    noMode.MapMode = rm_none;
    SynRegisterPort(noMode);
    Request(noMode);
    const TVSPInfo stopped = Info(4003, device_.port(), 9600, "ttyS3");
    SynRegisterPort(stopped);
    SynUnregisterPort(stopped);
    Request(stopped);
    const TVSPInfo never = Info(4004, device_.port(), 9600, "ttyS4");
    Request(never);
    GGlobalSet.SynRemoteDev = false;  // as read at start
    const TVSPInfo off = Info(4005, device_.port(), 9600, "ttyS5");
    SynRegisterPort(off);
    Request(off);
    GGlobalSet.SynRemoteDev = true;

    const TVSPInfo served = Info(4006, device_.port(), 9600, "ttyS6");
    SynRegisterPort(served);
    Request(served);
    EXPECT_EQ(device_.Next().toHex(), Datagram(4006, "06000300").toHex());
}

INSTANTIATE_TEST_SUITE_P(Workers, UdpSync, ::testing::Values(int(sp_udp), int(sp_udpdirect)),
                         [](const auto& p) { return p.param == sp_udp ? std::string("thread") : std::string("direct"); });

// A program that changes the speed again and again: no requester waits out the pause after
// each datagram (200 pauses would be 10 s), and the device ends with the last values, having
// got far fewer datagrams than changes.
TEST_P(UdpSync, ABurstOfChangesHoldsNoRequesterUpAndEndsWithTheLastValues) {
    Set("syn_udpsynsleep", "50");   // the default: read when the worker is made
    SynFreeWorker();
    SynCreateWorker(GetParam());
    TVSPInfo info = Info(5001, device_.port(), 9600);
    SynRegisterPort(info);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
        info.BaudRate = i % 2 ? 115200 : 9600;
        Request(info);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(ScaledMs(2000)));
    QByteArray last;
    int count = 0;
    for (QByteArray d; !(d = device_.Next(500)).isEmpty() && count < 1000; ++count) last = d;
    EXPECT_EQ(last.toHex(), Datagram(5001, "0b000300").toHex());
    EXPECT_LE(count, 20);
}
