// Client-mode transfer objects end to end: a real pseudo-terminal application on one side,
// a loopback TCP peer on the other. Run against both implementations where they agree.
#include "core/error.h"
#include "core/globals.h"
#include "core/inistore.h"
#include "testing/testsupport.h"
#include "testing/looppeer.h"
#include "transport/mastertrans.h"
#include "transport/trans_indy.h"
#include "transport/trans_raw.h"
#include "vsport/vsport.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <termios.h>
#include <thread>
#include <vector>

using namespace zelk;
using namespace zelk::testpeer;
using zelk::testing::TempDir;
using zelk::testing::WaitUntil;

namespace {

// The application side: opens the port's link like a serial program does.
class App {
public:
    explicit App(const QString& link) {
        fd_ = ::open(link.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return;
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, B115200);
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    ~App() { Close(); }
    bool ok() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool Write(const std::string& s) {
        size_t done = 0;
        while (done < s.size()) {
            const ssize_t n = ::write(fd_, s.data() + done, s.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads on the calling thread; on the main thread the workers' reports are served meanwhile.
    std::string Read(size_t want, int timeoutMs = 10000) { return ReadUpToFd(fd_, want, timeoutMs); }

    static std::string ReadUpToFd(int fd, size_t want, int timeoutMs) {
        const bool main = QThread::currentThread() == QCoreApplication::instance()->thread();
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(ScaledMs(timeoutMs));
        std::string out, buf(65536, '\0');
        while (out.size() < want && Clock::now() < deadline) {
            if (main) QCoreApplication::processEvents();
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, main ? 5 : 50) <= 0) continue;
            const ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), want - out.size()));
            if (n <= 0) break;
            out.append(buf.data(), static_cast<size_t>(n));
        }
        return out;
    }

private:
    int fd_ = -1;
};

// A loopback peer on a fixed port of its own choosing, restartable; echoes or records.
class Peer {
public:
    explicit Peer(bool echo) : echo_(echo) {}
    ~Peer() { Stop(); }
    bool Start(int port = 0) {
        Stop();
        Fd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int one = 1;
        ::setsockopt(l.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa = Loopback(port);
        if (::bind(l.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l.get(), 4) != 0) return false;
        port_ = BoundPort(l.get());
        listen_ = std::move(l);
        stop_ = false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    void Stop(bool reset = false) {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mu_);
        if (reset) ResetClose(conn_);
        conn_.reset();
        listen_.reset();
    }
    int port() const { return port_; }
    bool connected() {
        std::lock_guard lock(mu_);
        return conn_.get() >= 0;
    }
    int connections() const { return accepted_; }
    std::string received() {
        std::lock_guard lock(mu_);
        return got_;
    }
    bool Send(const std::string& s) {
        std::lock_guard lock(mu_);
        return conn_.get() >= 0 && WriteAll(conn_.get(), s);
    }

private:
    void Run() {
        std::string buf(65536, '\0');
        while (!stop_) {
            int c = -1;
            {
                std::lock_guard lock(mu_);
                c = conn_.get();
            }
            if (c < 0) {
                Fd a = AcceptOne(listen_.get(), 20);
                if (a.get() >= 0) {
                    std::lock_guard lock(mu_);
                    conn_ = std::move(a);
                    ++accepted_;
                }
                continue;
            }
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
            std::lock_guard lock(mu_);
            if (n <= 0) {
                conn_.reset();
                continue;
            }
            if (echo_) WriteAll(c, std::string(buf.data(), static_cast<size_t>(n)));
            else got_.append(buf.data(), static_cast<size_t>(n));
        }
    }
    bool echo_;
    Fd listen_, conn_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mu_;
    std::string got_;
    int port_ = 0;
};

// A free loopback port with nothing listening on it.
int UnusedPort() {
    int port = 0;
    Fd f = BindLoopback(port, -1);
    return port;
}

struct Events {
    std::vector<TTCPIPEventType> tcp;
    std::vector<TSerialEventType> serial;
    std::vector<QString> texts;
    bool has(TTCPIPEventType t) const { return std::find(tcp.begin(), tcp.end(), t) != tcp.end(); }
    size_t count(TTCPIPEventType t) const { return std::count(tcp.begin(), tcp.end(), t); }
};

class ClientTrans : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        store_ = std::make_unique<IniStore>(dir_.file("ZELK.INI"));
        store_->WriteString("GlobalSet", "VSPDir", dir_.path());
        GConfig = store_.get();
        GGlobalSet = TGlobalSetInfo{};
        GGlobalSet.RetryCntinterval = 100;
        GGlobalSet.TCPIPIntf = GetParam();
    }
    void TearDown() override {
        trans_.reset();
        GConfig = nullptr;
        GGlobalSet = TGlobalSetInfo{};
    }
    void Set(const char* key, const char* value) { store_->WriteString("GlobalSet", key, value); }

    // Starts a mapping of port `name` to 127.0.0.1:`port`.
    bool Start(int port, const QString& name = "ttyT0", bool bootActive = true) {
        trans_.reset(CreateClientTrans(GetParam()));
        trans_->OnTCPIPEvent = [this](void*, TTCPIPEventType t, const TEventData& d, bool&) {
            ev_.tcp.push_back(t);
            ev_.texts.push_back(d.Msg);
        };
        trans_->OnSerialEvent = [this](void*, TSerialEventType t, const TEventData&, bool&) { ev_.serial.push_back(t); };
        TVSPInfo info;
        ResetVSPInfo(info);
        info.SerialName = name;
        info.IPAddr = "127.0.0.1";
        info.Port = port;
        info.MapMode = rm_master;
        info.BootActive = bootActive;
        return trans_->StartMapping(info, true);
    }
    QString Link(const QString& name = "ttyT0") const { return dir_.file(name); }
    std::string Dump() const {
        std::string d = "serialIn=" + std::to_string(trans_->SerialInBytes()) + " netOut=" + std::to_string(trans_->NetOutBytes()) +
                        " netIn=" + std::to_string(trans_->NetInBytes()) + " serialOut=" + std::to_string(trans_->SerialOutBytes()) + " tcp:";
        for (auto t : ev_.tcp) d += " " + std::to_string(t);
        d += " serial:";
        for (auto t : ev_.serial) d += " " + std::to_string(t);
        return d;
    }

    TempDir dir_;
    std::unique_ptr<IniStore> store_;
    std::unique_ptr<TBaseMasterTransClass> trans_;
    Events ev_;
};

std::string Name(const ::testing::TestParamInfo<int>& p) { return p.param == 1 ? "RawSockets" : "BlockingClient"; }

}  // namespace

TEST_P(ClientTrans, CarriesOneMebibyteEachWayUnchanged) {
    Peer peer(true);
    ASSERT_TRUE(peer.Start());
    ASSERT_TRUE(Start(peer.port()));
    ASSERT_TRUE(WaitUntil([&] { return ev_.has(tet_Connected); }));
    App app(Link());
    ASSERT_TRUE(app.ok());
    const std::string data = Pattern(1 << 20, 7);
    std::string back;
    std::thread reader([&] { back = app.Read(data.size(), 30000); });
    std::thread writer([&] { app.Write(data); });
    EXPECT_TRUE(WaitUntil([&] { return trans_->SerialOutBytes() >= static_cast<int64_t>(data.size()); }, 30000));
    reader.join();
    app.Close();  // ends a writer that is still blocked
    writer.join();
    ASSERT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << "bytes lost, doubled or reordered";
    EXPECT_EQ(trans_->NetOutBytes(), static_cast<int64_t>(data.size()));
}

TEST_P(ClientTrans, PeerDownAtStartIsReachedOnceItComesUp) {
    const int port = UnusedPort();
    ASSERT_TRUE(Start(port));
    ASSERT_TRUE(WaitUntil([&] { return ev_.has(tet_errorConnect); }));
    EXPECT_TRUE(trans_->ActivePortMap()) << "the mapping runs without a connection";
    App app(Link());  // an open port makes keep-connection 0 re-make the connection
    ASSERT_TRUE(app.ok());
    Peer peer(true);
    ASSERT_TRUE(peer.Start(port));
    ASSERT_TRUE(WaitUntil([&] { return ev_.has(tet_Connected); }, 10000));
    EXPECT_TRUE(ev_.has(tet_TryReConnect));
    ASSERT_TRUE(app.Write("ping"));
    EXPECT_EQ(app.Read(4), "ping");
}

TEST_P(ClientTrans, SurvivesPeerResetAndRestart) {
    Peer peer(true);
    ASSERT_TRUE(peer.Start());
    const int port = peer.port();
    ASSERT_TRUE(Start(port));
    App app(Link());
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(WaitUntil([&] { return peer.connected(); }));
    ASSERT_TRUE(app.Write("one"));
    ASSERT_EQ(app.Read(3), "one") << Dump();
    peer.Stop(true);  // RST, and nothing listens for a while
    const size_t tries = ev_.count(tet_TryReConnect);
    ASSERT_TRUE(WaitUntil([&] { return ev_.count(tet_TryReConnect) > tries; }, 10000));
    ASSERT_TRUE(peer.Start(port));
    ASSERT_TRUE(WaitUntil([&] { return peer.connected(); }, 10000));
    // The first write after the restart may race the reconnect; keep writing until one echoes.
    std::string got;
    ASSERT_TRUE(WaitUntil([&] {
        app.Write("two");
        got = app.Read(3, 300);
        return got == "two";
    }, 10000)) << got;
}

TEST_P(ClientTrans, APeerThatStopsReadingLosesNothing) {
    // The peer reads nothing for longer than the network time-out; the application's writes are
    // held back meanwhile, and every byte arrives once the peer reads again.
    int port = 0;
    Fd listener = BindLoopback(port, 4, 4096);
    ASSERT_TRUE(Start(port));
    Fd conn = AcceptOne(listener.get());
    ASSERT_GE(conn.get(), 0);
    App app(Link());
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(WaitUntil([&] { return ev_.has(tet_Connected); }));
    const std::string data = Pattern(4 << 20, 5);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        app.Write(data);
        written = true;
    });
    WaitUntil([] { return false; }, 1500);  // the peer is busy elsewhere
    EXPECT_FALSE(written) << "the application is held back, not its data dropped";
    std::string got;
    std::thread reader([&] { got = ReadUpTo(conn.get(), data.size(), 30000); });
    EXPECT_TRUE(WaitUntil([&] { return written.load(); }, 30000));
    reader.join();
    app.Close();
    writer.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_FALSE(ev_.has(tet_errorSend));
}

TEST_P(ClientTrans, StopWhileOpenIsRefusedAndDestroyingEndsEverything) {
    Peer peer(true);
    ASSERT_TRUE(peer.Start());
    ASSERT_TRUE(Start(peer.port()));
    {
        App app(Link());
        ASSERT_TRUE(app.ok());
        ASSERT_TRUE(WaitUntil([&] { return trans_->VSPisOpen(); }));
        EXPECT_THROW(trans_->StopMapping(false), ZelkError);
        EXPECT_TRUE(QFile::exists(Link())) << "the port is kept";
    }
    ASSERT_TRUE(WaitUntil([&] { return !trans_->VSPisOpen(); }));
    EXPECT_TRUE(trans_->StopMapping(false));
    EXPECT_FALSE(trans_->ActivePortMap());
    EXPECT_FALSE(QFile::exists(Link()));
    trans_.reset();
    EXPECT_TRUE(WaitUntil([&] { return !peer.connected(); })) << "connection closed on destruction";
}

TEST_P(ClientTrans, DestroyingWhileAWorkerWaitsForTheMainThreadDoesNotHang) {
    ASSERT_TRUE(Start(UnusedPort()));
    // No event processing here: the workers' first reports wait for the main thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    trans_.reset();
    QCoreApplication::processEvents();  // reports given up must not run against a dead object
    SUCCEED();
}

TEST_P(ClientTrans, PortThatCannotBeCreatedRaises) {
    Set("VSPDir", qPrintable(dir_.file("missing")));
    EXPECT_THROW(Start(UnusedPort()), ZelkError);
}

TEST_P(ClientTrans, PortAboveTcpRangeGivesAClearConnectError) {
    ASSERT_TRUE(Start(70000));
    ASSERT_TRUE(WaitUntil([&] { return ev_.has(tet_errorConnect); }));
    ASSERT_FALSE(ev_.texts.empty());
    EXPECT_FALSE(ev_.texts.front().isEmpty()) << "the event names the reason";
}

INSTANTIATE_TEST_SUITE_P(Both, ClientTrans, ::testing::Values(0, 1), Name);

// --- behaviour that differs between the two implementations ---

class RawClient : public ClientTrans {};
class BlockingClient : public ClientTrans {};

TEST_P(RawClient, DataWhileThePortIsClosed) {
    struct Case {
        const char* bufMode;
        const char* expect;
    } cases[] = {{"0", "after"}, {"1", "beforeafter"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("WhenVSPCloseBufMode=") + c.bufMode);
        GGlobalSet.WhenVSPCloseBufMode = std::atoi(c.bufMode);
        Peer peer(false);
        ASSERT_TRUE(peer.Start());
        ev_ = {};
        ASSERT_TRUE(Start(peer.port()));
        ASSERT_TRUE(WaitUntil([&] { return peer.connected() && ev_.has(tet_Connected); }));
        ASSERT_TRUE(peer.Send("before"));
        if (GGlobalSet.WhenVSPCloseBufMode == 0) {
            ASSERT_TRUE(WaitUntil([&] { return trans_->NetInBytes() >= 6; })) << "read and dropped";
        }
        App app(Link());
        ASSERT_TRUE(app.ok());
        ASSERT_TRUE(WaitUntil([&] { return trans_->VSPisOpen(); }));
        ASSERT_TRUE(peer.Send("after"));
        EXPECT_EQ(app.Read(std::strlen(c.expect), 3000), c.expect);
        app.Close();
        trans_.reset();
    }
}

TEST_P(RawClient, HeldBackDataGoesOutWholeOnceConnectedInFrames) {
    GGlobalSet.STNbufferMode = 1;
    Set("RetryCntLev", "1");
    Set("tryCntWhenCreate", "0");
    Peer peer(false);
    const int port = UnusedPort();
    ASSERT_TRUE(Start(port));
    std::vector<int> blocks;
    std::mutex m;
    trans_->SetTrackHooks({}, [&](TBaseTransClass*, uint8_t, const QString&, int count, const char*) {
        std::lock_guard lock(m);
        blocks.push_back(count);
    });
    App app(Link());
    ASSERT_TRUE(app.ok());
    const std::string data = Pattern(20000, 3);
    ASSERT_TRUE(app.Write(data));
    ASSERT_TRUE(WaitUntil([&] { return ev_.has(tet_TryReConnect); }, 5000));
    EXPECT_EQ(trans_->SerialInBytes(), 0) << "nothing is taken from the port while not connected";
    ASSERT_TRUE(peer.Start(port));
    ASSERT_TRUE(WaitUntil([&] { return peer.received().size() >= data.size(); }, 10000))
        << peer.received().size() << " in=" << trans_->SerialInBytes() << " out=" << trans_->NetOutBytes()
        << " conns=" << peer.connections() << " events=" << ev_.tcp.size();
    EXPECT_TRUE(peer.received() == data);
    std::lock_guard lock(m);
    EXPECT_EQ(blocks, (std::vector<int>{16384, 3616}));
}

TEST_P(RawClient, KeepConnectTwoConnectsWhileThePortIsClosed) {
    GGlobalSet.enKeepConnect = 2;
    const int port = UnusedPort();
    ASSERT_TRUE(Start(port));
    ASSERT_TRUE(WaitUntil([&] { return ev_.has(tet_errorConnect); }));
    Peer peer(true);
    ASSERT_TRUE(peer.Start(port));
    ASSERT_TRUE(WaitUntil([&] { return ev_.has(tet_Connected); }, 10000)) << "no application needed";
    EXPECT_FALSE(trans_->VSPisOpen());
    // A healthy connection is kept, not re-made every cycle.
    const int made = peer.connections();
    WaitUntil([] { return false; }, 300);
    EXPECT_EQ(peer.connections(), made);
    App app(Link());
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(app.Write("two"));
    EXPECT_EQ(app.Read(3), "two");
}

INSTANTIATE_TEST_SUITE_P(Raw, RawClient, ::testing::Values(1), Name);

TEST_P(BlockingClient, MoreThanOneBlockWaitingArrivesWhole) {
    Peer peer(false);
    ASSERT_TRUE(peer.Start());
    ASSERT_TRUE(Start(peer.port()));
    App app(Link());
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(WaitUntil([&] { return peer.connected() && trans_->VSPisOpen(); }));
    const std::string data = Pattern(50000, 9);
    ASSERT_TRUE(peer.Send(data));
    const std::string got = app.Read(data.size());
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST_P(BlockingClient, KeepConnectOneReconnectsOnlyForData) {
    GGlobalSet.enKeepConnect = 1;
    const int port = UnusedPort();
    ASSERT_TRUE(Start(port));
    // The start's own attempt (the peer is not there yet) has failed before the peer comes up.
    ASSERT_TRUE(WaitUntil([&] { return ev_.has(tet_errorConnect); })) << Dump();
    App app(Link());
    ASSERT_TRUE(app.ok());
    Peer peer(false);
    ASSERT_TRUE(peer.Start(port));
    // Nothing to send: no connection is made.
    for (int i = 0; i < 20; ++i) {
        WaitUntil([] { return false; }, 10);
    }
    EXPECT_EQ(peer.connections(), 0);
    ASSERT_TRUE(app.Write("first"));
    ASSERT_TRUE(WaitUntil([&] { return peer.received() == "first"; }, 5000)) << peer.received();
    EXPECT_EQ(peer.connections(), 1);
}

TEST_P(BlockingClient, UnknownKeepConnectValueActsAsZero) {
    GGlobalSet.enKeepConnect = 7;
    const int port = UnusedPort();
    ASSERT_TRUE(Start(port));
    App app(Link());
    ASSERT_TRUE(app.ok());
    Peer peer(true);
    ASSERT_TRUE(peer.Start(port));
    ASSERT_TRUE(WaitUntil([&] { return peer.connected(); }, 5000)) << "re-made while the port is open";
}

INSTANTIATE_TEST_SUITE_P(Blocking, BlockingClient, ::testing::Values(0), Name);
