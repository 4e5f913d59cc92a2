// Server-mode ports end to end: a real pseudo-terminal application on one side, loopback
// clients that connect to the port's listener on the other.
#include "transport/slavetrans.h"
#include "transport/tests/clientfixture.h"

#include <QDir>
#include <netinet/in.h>
#include <netinet/tcp.h>

using namespace zelk;
using namespace zelk::testpeer;
using namespace zelk::clienttest;
using zelk::testing::TempDir;
using zelk::testing::WaitUntil;

namespace {

// The kernel keeps one directory per live thread under /proc/self/task, so this counts the whole
// process, test threads included. Only the difference between two readings means anything.
int ThreadCount() { return static_cast<int>(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }

// Holds one server-mode port with its settings and links in a temporary directory. Tests call
// Build first, then connect clients with Client and open the program's side through Link.
class SlaveTrans : public ::testing::Test {
protected:
    // VSPDir points into the temporary directory, which is where Link looks for the port.
    // GGlobalSet is a process-wide global, so it is reset to keep one test's settings out of the
    // next.
    void SetUp() override {
        store_ = std::make_unique<IniStore>(dir_.file("ZELK.INI"));
        store_->WriteString("GlobalSet", "VSPDir", dir_.path());
        GConfig = store_.get();
        GGlobalSet = TGlobalSetInfo{};
    }
    // The port goes first, while GConfig still points at a live store; the pointer is cleared
    // before the fixture's members are destroyed.
    void TearDown() override {
        trans_.reset();
        GConfig = nullptr;
    }
    void Set(const char* key, const char* value) { store_->WriteString("GlobalSet", key, value); }

    static TVSPInfo Info(int port, const QString& name = "ttyS0", const QString& addr = "127.0.0.1") {
        TVSPInfo info;
        ResetVSPInfo(info);
        info.SerialName = name;
        info.IPAddr = addr;
        info.Port = port;
        info.MapMode = rm_slave;
        info.BootActive = true;
        return info;
    }
    // A listening, started port on a free loopback port.
    void Build(const QString& name = "ttyS0") {
        trans_ = std::make_unique<TSlaveTransClass_Seps>();
        TVSPInfo info = Info(0, name);
        // A number from UnusedPort can be taken by someone else before Listen binds it, hence up
        // to 20 tries. port_ is set only by a successful Listen, which also ends the loop, so 0
        // afterwards means that none succeeded.
        for (int tries = 0; tries < 20 && !port_; ++tries) {
            info.Port = UnusedPort();
            if (trans_->Listen(info)) port_ = info.Port;
        }
        ASSERT_NE(port_, 0);
        trans_->ApplyVSPInfo(info, true);
        ASSERT_TRUE(trans_->StartMapping(info, true));
    }
    // Returns once the server has counted the new client, not merely once the kernel completed the
    // connect. The count is read before connecting so that a quick accept isn't missed; a failed
    // connect ends the wait at once.
    Fd Client() {
        const size_t before = Clients();
        Fd c = ConnectLoopback(port_);
        EXPECT_TRUE(WaitUntil([&] { return Clients() > before || c.get() < 0; })) << "accepted";
        return c;
    }
    size_t Clients() { return trans_->Server().ClientCount(); }
    QString Link(const QString& name = "ttyS0") const { return dir_.file(name); }

    TempDir dir_;
    std::unique_ptr<IniStore> store_;
    std::unique_ptr<TSlaveTransClass_Seps> trans_;
    int port_ = 0;
};

TEST_F(SlaveTrans, TwoClientsGetEveryByteAndBothReachTheProgram) {
    Build();
    Fd a = Client(), b = Client();
    App app(Link());
    ASSERT_TRUE(app.ok());

    const std::string down = Pattern(1 << 20, 3);
    std::string gotA, gotB;
    // Both clients are drained while the program writes: 1 MiB could fill the socket buffers of a
    // client nobody reads and hold up the relay.
    std::thread ra([&] { gotA = ReadUpTo(a.get(), down.size(), 30000); });
    std::thread rb([&] { gotB = ReadUpTo(b.get(), down.size(), 30000); });
    ASSERT_TRUE(app.Write(down));
    ra.join();
    rb.join();
    EXPECT_TRUE(gotA == down) << "first client: " << gotA.size() << " bytes";
    EXPECT_TRUE(gotB == down) << "second client: " << gotB.size() << " bytes";
    // Bytes are counted once however many clients receive them: 1048576 here, not 2097152.
    EXPECT_TRUE(WaitUntil([&] { return trans_->NetOutBytes() == static_cast<int64_t>(down.size()); }))
        << trans_->NetOutBytes();

    // Both clients write at once: each one's bytes arrive whole and in order. The clients'
    // bytes differ in the top bit, so the stream splits back exactly.
    std::string upA = Pattern(1 << 20, 5), upB = Pattern(1 << 20, 6);
    // Clearing the top bit for one client and setting it for the other marks each byte's sender:
    // 0x41 stays 0x41 from the first and becomes 0xC1 from the second.
    for (char& c : upA) c = static_cast<char>(c & 0x7f);
    for (char& c : upB) c = static_cast<char>(c | 0x80);
    std::thread wa([&] { WriteAll(a.get(), upA); });
    std::thread wb([&] { WriteAll(b.get(), upB); });
    const std::string got = app.Read(upA.size() + upB.size(), 30000);
    wa.join();
    wb.join();
    ASSERT_EQ(got.size(), upA.size() + upB.size());
    std::string fromA, fromB;
    // Sorts by the mark but keeps arrival order, so the comparisons below also catch reordering
    // within one client's stream.
    for (char c : got) (c & 0x80 ? fromB : fromA) += c;
    EXPECT_TRUE(fromA == upA) << "first client's bytes lost, doubled or reordered";
    EXPECT_TRUE(fromB == upB) << "second client's bytes lost, doubled or reordered";
    EXPECT_TRUE(WaitUntil([&] { return trans_->SerialOutBytes() == static_cast<int64_t>(got.size()); }));
}

TEST_F(SlaveTrans, NetworkWorkerRunsOnlyWhileAClientIsConnected) {
    Build();
    // Taken after Build, so threads that the idle, listening port already runs are part of the
    // baseline.
    const int idle = ThreadCount();
    {
        Fd a = Client();
        App app(Link());
        // Bytes that come before the port has seen the open belong to the closed port.
        ASSERT_TRUE(WaitUntil([&] { return trans_->Port()->PortOpened(); }));
        ASSERT_TRUE(WriteAll(a.get(), "ping"));
        EXPECT_EQ(app.Read(4), "ping");
        EXPECT_EQ(ThreadCount(), idle + 1);
    }
    // Leaving the block closed the program's side and the client's socket. The server notices that
    // later, so both the client count and the thread count are waited for.
    EXPECT_TRUE(WaitUntil([&] { return Clients() == 0 && ThreadCount() == idle; })) << ThreadCount() << " vs " << idle;
    // And a new client gets a new one.
    Fd b = Client();
    App app(Link());
    ASSERT_TRUE(WaitUntil([&] { return trans_->Port()->PortOpened(); }));
    ASSERT_TRUE(WriteAll(b.get(), "again"));
    EXPECT_EQ(app.Read(5), "again");
}

TEST_F(SlaveTrans, StopKeepsClientsAndFreeingDisconnectsThem) {
    Build();
    Fd a = Client();
    ASSERT_TRUE(trans_->StopMapping(false));
    EXPECT_FALSE(QFile::exists(Link())) << "the port goes with the stop";
    Fd late = Client();   // the listener stays through the stop
    ASSERT_TRUE(WriteAll(a.get(), "while stopped"));   // nobody has the port: dropped
    // The 13 bytes of "while stopped" count as received although no program can get them. Waiting
    // for them here makes sure they arrived before the port starts again.
    EXPECT_TRUE(WaitUntil([&] { return trans_->NetInBytes() == 13; }));
    EXPECT_EQ(Clients(), 2u);

    TVSPInfo info = Info(port_);
    // No second Listen is needed: the listener and both clients outlived the stop, so only the
    // mapping is started.
    ASSERT_TRUE(trans_->StartMapping(info, true));
    App app(Link());
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(WriteAll(late.get(), "after"));
    // Had the earlier bytes been kept, these five would read "while" instead.
    EXPECT_EQ(app.Read(5), "after") << "the stopped port's bytes never reach the next program";
    ASSERT_TRUE(app.Write("both"));
    EXPECT_EQ(ReadUpTo(a.get(), 4), "both");
    EXPECT_EQ(ReadUpTo(late.get(), 4), "both");
    app.Close();

    // Destroys the port in mid-test to watch its clients from outside; the reset in TearDown then
    // finds nothing left to free.
    trans_.reset();
    EXPECT_TRUE(SeesEndOfStream(a.get()));
    EXPECT_TRUE(SeesEndOfStream(late.get()));
    EXPECT_LT(ConnectLoopback(port_).get(), 0) << "the listener is closed";
}

TEST_F(SlaveTrans, AClientThatStopsReadingIsDroppedAndTheOtherGetsEverything) {
    // Written before Build so that the port is created and started with the short timeout already
    // in the store.
    Set("Networktimeout", "300");
    Build();
    int rcv = 4096;
    // Made by hand rather than with Client because the small receive buffer has to be set before
    // connect, when TCP settles its window scaling. Nothing ever reads from this socket.
    Fd stuck(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::setsockopt(stuck.get(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    sockaddr_in sa = Loopback(port_);
    ASSERT_EQ(::connect(stuck.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Waits until the stuck client is counted, so that Client below starts from 1 and returns at
    // 2. The final count of 1 then means that one of the two was dropped.
    ASSERT_TRUE(WaitUntil([&] { return Clients() == 1; }));
    Fd good = Client();
    App app(Link());
    // 4 MiB is far beyond the stuck client's receive buffer, so its connection backs up while the
    // other client is still being served.
    const std::string data = Pattern(4 << 20, 9);
    std::string got;
    std::thread r([&] { got = ReadUpTo(good.get(), data.size(), 60000); });
    ASSERT_TRUE(app.Write(data));
    r.join();
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size();
    EXPECT_TRUE(WaitUntil([&] { return Clients() == 1; })) << "the stuck client was dropped";
}

TEST_F(SlaveTrans, CountersSayWhereBytesWent) {
    Build();
    App app(Link());
    ASSERT_TRUE(app.Write("nobody"));   // no client: taken from the port, sent nowhere
    ASSERT_TRUE(WaitUntil([&] { return trans_->SerialInBytes() == 6; }));
    EXPECT_EQ(trans_->NetOutBytes(), 0);
    app.Close();

    Fd a = Client();
    ASSERT_TRUE(WriteAll(a.get(), "closed port"));   // no program: received, written nowhere
    // "closed port" is 11 bytes. They must be counted before the next program opens the port, or
    // they could still arrive after the open.
    ASSERT_TRUE(WaitUntil([&] { return trans_->NetInBytes() == 11; }));
    App next(Link());
    ASSERT_TRUE(WriteAll(a.get(), "open"));
    // Reading "open" also shows that the earlier bytes were dropped; kept ones would give "clos"
    // here.
    EXPECT_EQ(next.Read(4), "open");
    // Counted once the write returned, which may be just after the program has the bytes.
    EXPECT_TRUE(WaitUntil([&] { return trans_->SerialOutBytes() == 4; })) << trans_->SerialOutBytes();
}

TEST_F(SlaveTrans, ListenerRefusesEndpointsItCannotHave) {
    int taken = 0;
    // Fills in `taken` with the port it bound, and must stay open through the loop for the two
    // EADDRINUSE cases. The wildcard address conflicts too, since it covers 127.0.0.1.
    Fd other = BindLoopback(taken, 4);   // another program listens there
    struct Case {
        const char* addr;
        int port;
        // Compared through its message text, as Listen hands back a string. kSockErrPortRange
        // marks ports outside the valid range, tried just below it with 0 and just above it with
        // 65536.
        int err;
    } cases[] = {
        {"127.0.0.1", taken, EADDRINUSE},
        {"0.0.0.0", taken, EADDRINUSE},
        {"127.0.0.1", 0, kSockErrPortRange},
        {"127.0.0.1", 65536, kSockErrPortRange},
        {"192.0.2.1", 6020, EADDRNOTAVAIL},   // not an address of this machine; nothing is sent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.addr) + ":" + std::to_string(c.port));
        // A new object for each case, so no listener or error text carries over from the one
        // before.
        TSlaveTransClass_Seps t;
        QString why;
        EXPECT_FALSE(t.Listen(Info(c.port, "ttyS0", c.addr), &why));
        EXPECT_EQ(why, SockSystemMessage(c.err));
        EXPECT_FALSE(t.Server().Listening());
    }
}

}  // namespace
