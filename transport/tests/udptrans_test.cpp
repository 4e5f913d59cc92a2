// UDP-mode ports end to end: real pseudo-terminal applications on one side, loopback UDP
// sockets of the test on the other. Nothing is ever sent to a broadcast address.
#include "transport/udpserver.h"
#include "transport/udptrans.h"
#include "transport/tests/clientfixture.h"

#include <netinet/in.h>

using namespace zelk;
using namespace zelk::testpeer;
using namespace zelk::clienttest;
using zelk::testing::TempDir;
using zelk::testing::WaitUntil;

namespace {

// A UDP socket of the test on 127.0.0.1 (port 0: the system chooses).
struct Udp {
    Udp() {
        fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in sa = Loopback(0);
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        port = BoundPort(fd.get());
    }
    void SendTo(int to, const std::string& d) const {
        sockaddr_in sa = Loopback(to);
        ::sendto(fd.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    // One datagram and the port it came from; empty at the deadline.
    std::string Recv(int* from = nullptr, int ms = 5000) const {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, ScaledMs(ms)) <= 0) return {};
        std::string buf(70000, '\0');
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        const ssize_t n = ::recvfrom(fd.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
        if (from) *from = ntohs(sa.sin_port);
        return n > 0 ? buf.substr(0, static_cast<size_t>(n)) : std::string();
    }
    Fd fd;
    int port = 0;
};

int FreeUdpPort() { return Udp().port; }

class UdpTrans : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = std::make_unique<IniStore>(dir_.file("ZELK.INI"));
        store_->WriteString("GlobalSet", "VSPDir", dir_.path());
        GConfig = store_.get();
        GGlobalSet = TGlobalSetInfo{};
    }
    void TearDown() override {
        ports_.clear();
        GConfig = nullptr;
    }
    // A started port receiving on 127.0.0.1:`recv` and sending to the test's socket `to`.
    TUDPTransClass* Add(const QString& name, int recv, int to) {
        EXPECT_EQ(server_.AddBinding("127.0.0.1", recv), 0);
        auto t = std::make_unique<TUDPTransClass>();
        t->OnSerialEvent = [this, t = t.get()](void*, TSerialEventType type, const TEventData& d, bool&) {
            serial_.push_back({t, type, d.Msg});
        };
        t->OnTCPIPEvent = [this](void*, TTCPIPEventType type, const TEventData&, bool&) { tcp_.push_back(type); };
        TUDPNetworkinfo net{&server_, "127.0.0.1", to, "127.0.0.1", recv};
        t->SetUDPNetworkInfo(net);
        TVSPInfo info;
        ResetVSPInfo(info);
        info.SerialName = name;
        info.IPAddr = "127.0.0.1";
        info.Port = recv;
        info.MapMode = rm_udpb;
        t->ApplyVSPInfo(info, true);
        EXPECT_TRUE(t->StartMapping(info, true));
        ports_.push_back(std::move(t));
        return ports_.back().get();
    }
    QString Link(const QString& name) const { return dir_.file(name); }

    struct SerialEvent {
        TUDPTransClass* port;
        TSerialEventType type;
        QString text;
    };
    TempDir dir_;
    std::unique_ptr<IniStore> store_;
    TUDPServer server_;
    std::vector<std::unique_ptr<TUDPTransClass>> ports_;
    std::vector<SerialEvent> serial_;
    std::vector<TTCPIPEventType> tcp_;
};

TEST_F(UdpTrans, DatagramsGoToThePortOfTheEndpointTheyArrivedOnWhole) {
    Udp device;
    const int a = FreeUdpPort(), b = FreeUdpPort();
    Add("ttyU0", a, device.port);
    TUDPTransClass* second = Add("ttyU1", b, device.port);
    server_.SetActive(true);
    App app0(Link("ttyU0")), app1(Link("ttyU1"));
    ASSERT_TRUE(app0.ok() && app1.ok());

    const std::string big = Pattern(60000, 4);
    device.SendTo(b, big);
    EXPECT_TRUE(app1.Read(big.size()) == big) << "a 60000-byte datagram arrives whole";
    device.SendTo(b, "only-b");
    EXPECT_EQ(app1.Read(6), "only-b");
    EXPECT_EQ(app0.Read(1, 300), "") << "nothing reaches the other port";

    // Removing one port leaves the other receiving.
    ports_.erase(ports_.begin());
    server_.RemoveBinding("127.0.0.1", a);
    device.SendTo(b, "still");
    EXPECT_EQ(app1.Read(5), "still");
    EXPECT_TRUE(WaitUntil([&] { return second->SerialOutBytes() == static_cast<int64_t>(big.size() + 11); }));
}

TEST_F(UdpTrans, WritesLeaveAsDatagramsOfAtMost16KiBFromThePortsOwnEndpoint) {
    Udp device;
    const int a = FreeUdpPort(), b = FreeUdpPort();
    Add("ttyU0", a, device.port);
    Add("ttyU1", b, device.port);
    server_.SetActive(true);
    App app1(Link("ttyU1"));
    const std::string data = Pattern(20000, 8);
    ASSERT_TRUE(app1.Write(data));
    std::string got;
    while (got.size() < data.size()) {
        int from = 0;
        const std::string d = device.Recv(&from);
        ASSERT_FALSE(d.empty()) << "after " << got.size() << " bytes";
        EXPECT_LE(d.size(), 16384u);
        EXPECT_EQ(from, b) << "sent from the writing port's own endpoint";
        got += d;
    }
    EXPECT_TRUE(got == data);
    int on = 0;
    socklen_t len = sizeof on;
    ::getsockopt(server_.SocketOf("127.0.0.1", b), SOL_SOCKET, SO_BROADCAST, &on, &len);
    EXPECT_EQ(on, 1) << "the default send address is the broadcast address";
}

TEST_F(UdpTrans, DatagramsForAClosedPortAreReportedAndNeverReachTheNextProgram) {
    Udp device;
    const int a = FreeUdpPort();
    TUDPTransClass* port = Add("ttyU0", a, device.port);
    server_.SetActive(true);
    device.SendTo(a, "lost");
    ASSERT_TRUE(WaitUntil([&] { return !serial_.empty(); }));
    EXPECT_EQ(serial_[0].type, tset_serialnotopen);
    EXPECT_EQ(port->NetInBytes(), 4);
    App app(Link("ttyU0"));
    // The open is seen by the port's own thread; a datagram before that would be dropped too.
    ASSERT_TRUE(WaitUntil([&] { return port->VSPisOpen(); }));
    device.SendTo(a, "fresh");
    EXPECT_EQ(app.Read(9, 2000), "fresh");
}

TEST_F(UdpTrans, SendingWhileTheServerDoesNotReceiveIsReportedAndDropped) {
    Udp device;
    TUDPTransClass* port = Add("ttyU0", FreeUdpPort(), device.port);
    App app(Link("ttyU0"));
    ASSERT_TRUE(app.Write("gone"));
    ASSERT_TRUE(WaitUntil([&] { return !tcp_.empty(); }));
    EXPECT_EQ(tcp_[0], tet_errorSend);
    EXPECT_EQ(port->NetOutBytes(), 0);
    EXPECT_EQ(device.Recv(nullptr, 200), "");
}

TEST_F(UdpTrans, AnEndpointTakenByAnotherSocketIsRefused) {
    Udp other;
    EXPECT_EQ(server_.AddBinding("127.0.0.1", other.port), EADDRINUSE);
    const int a = FreeUdpPort();
    EXPECT_EQ(server_.AddBinding("127.0.0.1", a), 0);
    EXPECT_EQ(server_.AddBinding("127.0.0.1", a), EADDRINUSE);
    EXPECT_EQ(server_.BindingCount(), 1);
    // Not an address of this machine: kept, and the activation says so.
    EXPECT_EQ(server_.AddBinding("192.0.2.1", a), 0);
    std::vector<std::pair<QString, int>> failed;
    EXPECT_FALSE(server_.SetActive(true, &failed));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].second, EADDRNOTAVAIL);
    EXPECT_TRUE(server_.Active());
}

// A program that holds the port open and never reads, and a device that floods: what waits is
// bounded in entries as well as bytes, whatever the datagrams' size.
TEST(UdpInbox, WaitingDatagramsAreBoundedForTinyAndLargeOnes) {
    struct Case {
        int size;
        size_t most;   // entries that may wait at the most
    };
    // 4 MiB in all: about 64500 one-byte datagrams (not four million), 63 of the largest.
    for (const Case c : {Case{1, 64527}, Case{65507, 63}}) {
        SCOPED_TRACE(c.size);
        TUDPInbox inbox;
        size_t taken = 0;
        while (taken <= 5'000'000 && inbox.Push({QByteArray(c.size, 'x'), 1})) ++taken;
        EXPECT_GE(taken, c.most * 99 / 100);
        EXPECT_LE(taken, c.most);
        EXPECT_EQ(inbox.Dropped(), 1u);
        // Taking one out makes room for one again.
        TUDPInbox::Datagram d;
        ASSERT_TRUE(inbox.Pop(d));
        EXPECT_EQ(d.data.size(), c.size);
        EXPECT_TRUE(inbox.Push({QByteArray(c.size, 'y'), 1}));
    }
}

}  // namespace
