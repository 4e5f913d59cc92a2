// The extension library: loading and refusing, and what each kind of library does to the data
// of a real client-mode mapping (a program on the pty, a loopback device), both client
// implementations. The libraries are built from extlibs/testlib.cpp, one behaviour each.
#include "transport/extlib.h"
#include "transport/slavetrans.h"
#include "transport/tests/clientfixture.h"
#include "transport/tests/extlibs/testlib.h"

#include <QFile>
#include <dlfcn.h>

using namespace zelk;
using namespace zelk::clienttest;

namespace {

// Each test loads one library through extlib::Load, passes bytes through a mapping between an App
// on its port and a network end, then checks the bytes, the mapping's line state and the counts
// the library kept. The loaded library, GConfig and GGlobalSet are shared by the whole process, so
// a test has to leave them clean for the next. Order matters: Counters attaches after Load, and
// mappings are destroyed before Unload, because their workers call into the library. ExtLib runs
// each of its tests for both client implementations; the server and eight-mapping tests build
// their own setup.
const QString kLibDir = QStringLiteral(ZELK_TEST_EXTLIB_DIR "/");
QString LibName(const char* kind) { return QStringLiteral("testext_%1.so").arg(QLatin1String(kind)); }

// Keeps a loaded library mapped after the loader lets go, so its counters stay readable.
class Counters {
public:
    // RTLD_NOLOAD takes a second reference only if the library is already mapped, so construct
    // this after a successful Load; otherwise the handle is null and ok() is false.
    explicit Counters(const char* kind)
        : h_(::dlopen(QFile::encodeName(kLibDir + LibName(kind)).constData(), RTLD_NOW | RTLD_NOLOAD)) {}
    ~Counters() {
        if (h_) ::dlclose(h_);
    }
    // The result points into the library's own data. It stays valid after extlib::Unload only
    // because h_ still holds a reference.
    TestExtCounters* operator->() const {
        auto fn = reinterpret_cast<TestCountersFn>(::dlsym(h_, "TestCounters"));
        return fn ? fn() : nullptr;
    }
    bool ok() const { return h_ != nullptr; }
    // Copies under the mutex that VComEvent takes to append, so a test can poll while workers are
    // still reporting events.
    std::vector<int> Events() const {
        std::lock_guard lock((*this)->mu);
        return (*this)->events;
    }

private:
    void* h_;
};

TEST(ExtLibLoader, RefusesWhatItCannotUseAndSaysWhy) {
    TempDir dir;
    QFile text(dir.file("notalib.so"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not an ELF file\n");
    text.close();
    // Each row names the reason expected from the loader: missing file, unreadable library,
    // missing export, failing init, a name that is more than a file name, and a directory. The
    // text is checked too, so a refusal for another reason fails the test.
    struct Case {
        QString folder, name;
        const char* why;
    } cases[] = {
        {dir.path() + "/", "nothere.so", "does not exist"},
        {dir.path() + "/", "notalib.so", "not loaded"},
        {kLibDir, LibName("missing"), "does not export VComEvent"},
        {kLibDir, LibName("initthrow"), "InitExtDll failed"},
        {kLibDir, "../extlibs/" + LibName("pass"), "must be a file name"},
        {kLibDir, "/tmp/x.so", "must be a file name"},
        {kLibDir, "..", "must be a file name"},
        {dir.path(), "/", "must be a file name"},
        {kLibDir + "../", "extlibs", "not a file"},
    };
    for (const Case& c : cases) {
        QString why;
        EXPECT_FALSE(extlib::Load(c.folder, c.name, &why)) << c.name.toStdString();
        EXPECT_TRUE(why.contains(QLatin1String(c.why))) << c.name.toStdString() << ": " << why.toStdString();
        EXPECT_FALSE(extlib::Loaded());
        // A refused library must leave nothing behind that could be called: with none loaded, the
        // event call has to return false.
        int n = 3;
        char buf[kTransBufSize];
        EXPECT_FALSE(extlib::NetRecEvent(nullptr, "x", buf, n));
        extlib::Unload();
    }
}

class ExtLib : public ClientTrans {
protected:
    // The mapping goes first so that no worker is inside the library when it is unloaded. Clearing
    // the report callback keeps one test's callback out of the next.
    void TearDown() override {
        trans_.reset();
        extlib::Unload();
        extlib::SetReport({});
        ClientTrans::TearDown();
    }
    // Records the loader's reason on failure and returns the result, so that the caller's
    // ASSERT_TRUE can end the test body.
    bool LoadLib(const char* kind) {
        QString why;
        const bool ok = extlib::Load(kLibDir, LibName(kind), &why);
        EXPECT_TRUE(ok) << why.toStdString();
        return ok;
    }
};

TEST_P(ExtLib, APassThroughLibrarySeesEveryBlockAndHearsThePortsLife) {
    ASSERT_TRUE(LoadLib("pass"));
    Counters c("pass");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->init.load(), 1);
    Peer peer(true);
    ASSERT_TRUE(peer.Start());
    ASSERT_TRUE(Start(peer.port()));
    {
        // The block's end closes the program's side of the port, which is what produces the
        // pe_closed event awaited below.
        App app(Link());
        ASSERT_TRUE(app.ok());
        const std::string data = Pattern(100000, 3);
        ASSERT_TRUE(app.Write(data));
        EXPECT_EQ(app.Read(data.size()), data) << Dump();
        // The peer echoes, so the same 100000 bytes pass VComRecEvent as bytesOut and NetRecEvent
        // as bytesIn.
        EXPECT_GE(c->bytesOut.load(), 100000);
        EXPECT_GE(c->bytesIn.load(), 100000);
    }
    // The close is noticed asynchronously. Waiting for created, opened and closed before
    // destroying the mapping keeps pe_deleted as the last of at least four events.
    ASSERT_TRUE(WaitUntil([&] { return c.Events().size() >= 3; }));
    trans_.reset();
    const std::vector<int> events = c.Events();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), extlib::pe_created);
    EXPECT_EQ(events[1], extlib::pe_opened);
    EXPECT_EQ(events[2], extlib::pe_closed);
    EXPECT_EQ(events.back(), extlib::pe_deleted);
    extlib::Unload();
    EXPECT_EQ(c->freed.load(), 1);
}

TEST_P(ExtLib, ASwallowedBlockIsNeitherSentNorCounted) {
    ASSERT_TRUE(LoadLib("swallow"));
    Counters c("swallow");
    Peer peer(false);
    ASSERT_TRUE(peer.Start());
    ASSERT_TRUE(Start(peer.port()));
    App app(Link());
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(app.Write("swallowed"));
    // The library counts the 9 bytes of "swallowed" before it drops them, so this proves that the
    // block got as far as the library.
    ASSERT_TRUE(WaitUntil([&] { return c->bytesOut.load() >= 9; }));
    // The condition is never true, so this is a plain wait that gives a wrongly sent block time to
    // reach the peer.
    WaitUntil([] { return false; }, 300);
    EXPECT_EQ(peer.received(), "");
    EXPECT_EQ(trans_->NetOutBytes(), 0);
}

TEST_P(ExtLib, ASuppliedBlockReachesThePortCutTo16384Bytes) {
    ASSERT_TRUE(LoadLib("supply"));
    // Not connected and not asked to connect: the library is asked for port data instead.
    // The raw client asks only for a master port on a connection, the blocking one while it
    // keeps no connection.
    Peer peer(false);
    ASSERT_TRUE(peer.Start());
    if (GetParam() == 0) GGlobalSet.enKeepConnect = 1;
    trans_.reset(CreateClientTrans(GetParam()));
    TVSPInfo info;
    ResetVSPInfo(info);
    info.SerialName = "ttyT0";
    info.IPAddr = "127.0.0.1";
    info.Port = peer.port();
    info.MapMode = rm_master;
    // The two implementations reach VComQueryEvent by different settings: 0 stays inactive with
    // enKeepConnect at 1, while 1 is active and a master port.
    info.BootActive = GetParam() == 1;
    info.IsMasterCom = GetParam() == 1;
    ASSERT_TRUE(trans_->StartMapping(info, true));
    App app(Link());
    ASSERT_TRUE(app.ok());
    // The library claims 20000 bytes, so 3616 must be cut off. It supplies data only once, so
    // anything the second read finds would be that excess.
    const std::string got = app.Read(16384);
    EXPECT_EQ(got, std::string(16384, 'S')) << got.size() << " " << Dump();
    EXPECT_EQ(app.Read(1, 300), "") << "nothing past the block's size";
}

TEST_P(ExtLib, AModemLineSetByTheLibraryReachesThePort) {
    ASSERT_TRUE(LoadLib("modemb"));
    Peer peer(true);
    ASSERT_TRUE(peer.Start());
    ASSERT_TRUE(Start(peer.port()));
    EXPECT_EQ(trans_->LineStateCopy().ModemLineB, 0);
    App app(Link());
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(app.Write("ping"));
    EXPECT_EQ(app.Read(4), "ping");
    // There is no wait here: the line set in NetRecEvent must already be stored when the echoed
    // bytes reach the program.
    EXPECT_EQ(trans_->LineStateCopy().ModemLineB, 1);
    EXPECT_EQ(trans_->LineStateCopy().ModemLineA, 0);
}

TEST_P(ExtLib, WhileTheDeviceIsDownTheLibraryIsAskedForPortData) {
    ASSERT_TRUE(LoadLib("supply"));
    ASSERT_TRUE(Start(UnusedPort()));   // nobody listens there
    App app(Link());
    ASSERT_TRUE(app.ok());
    // With no peer at all, these bytes can only come from VComQueryEvent.
    EXPECT_EQ(app.Read(16384), std::string(16384, 'S')) << Dump();
}

TEST_P(ExtLib, ALineOneThreadSetsIsNotUndoneByTheOthersOlderCopy) {
    ASSERT_TRUE(LoadLib("slowrec"));
    int port = 0;
    Fd listener = BindLoopback(port);
    ASSERT_TRUE(Start(port));
    App app(Link());
    ASSERT_TRUE(app.ok());
    // The port must be seen as open first, since bytes arriving for a closed port may be dropped.
    ASSERT_TRUE(WaitUntil([&] { return trans_->Port()->PortOpened(); }));
    ASSERT_TRUE(app.Write("a"));   // the port's sender sits in the library with its copy
    Fd conn;
    // Accepting with a zero timeout inside WaitUntil keeps this thread serving the workers'
    // reports between tries.
    ASSERT_TRUE(WaitUntil([&] {
        conn = AcceptOne(listener.get(), 0);
        return conn.get() >= 0;
    }));
    ASSERT_TRUE(WriteAll(conn.get(), "b"));   // the receiver sets line D meanwhile
    EXPECT_EQ(app.Read(1), "b");
    // Receiving "a" shows that VComRecEvent has returned from its 400 ms sleep. Its copy of the
    // state, taken while line D was 0, must not overwrite the 1 that NetRecEvent set in between.
    EXPECT_EQ(ReadUpTo(conn.get(), 1, ScaledMs(5000)), "a");
    EXPECT_EQ(trans_->LineStateCopy().ModemLineD, 1);
}

TEST_P(ExtLib, ALibraryThatThrowsIsSwitchedOffOnceAndTheDataFlowsOn) {
    std::vector<QString> reports;
    std::mutex mu;
    // The callback may run on a worker's thread, so the list is guarded by mu here and where it is
    // read.
    extlib::SetReport([&](const QString& s) {
        std::lock_guard lock(mu);
        reports.push_back(s);
    });
    ASSERT_TRUE(LoadLib("throw"));
    Counters c("throw");
    Peer peer(true);
    ASSERT_TRUE(peer.Start());
    ASSERT_TRUE(Start(peer.port()));
    App app(Link());
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(app.Write("first"));
    EXPECT_EQ(app.Read(5), "first") << "the block of the failing call goes on unchanged";
    EXPECT_FALSE(extlib::Loaded());
    // Taken after the failing call. The second exchange goes both ways, so a library still in use
    // would raise this sum.
    const int calls = c->netRec.load() + c->vcomRec.load();
    ASSERT_TRUE(app.Write("second"));
    EXPECT_EQ(app.Read(6), "second");
    EXPECT_EQ(c->netRec.load() + c->vcomRec.load(), calls) << "no call after the switch-off";
    {
        std::lock_guard lock(mu);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(reports[0].contains("NetRecEvent")) << reports[0].toStdString();
    }
    trans_.reset();
    extlib::Unload();
    EXPECT_EQ(c->freed.load(), 1) << "FreeExtDll is still called";
}

// The values 0 and 1 are what GetParam() returns and CreateClientTrans takes to choose the
// implementation.
INSTANTIATE_TEST_SUITE_P(Both, ExtLib, ::testing::Values(0, 1), Name);

// Server mode: the client's thread and the port's sender call the library too.
TEST(ExtLibServerMode, TheLibrarySeesBothDirectionsAndDrivesTheModemLines) {
    TempDir dir;
    IniStore store(dir.file("ZELK.INI"));
    store.WriteString("GlobalSet", "VSPDir", dir.path());
    GConfig = &store;
    GGlobalSet = TGlobalSetInfo{};
    QString why;
    ASSERT_TRUE(extlib::Load(kLibDir, LibName("modemb"), &why)) << why.toStdString();
    Counters c("modemb");
    {
        // The block ends the mapping before the library is unloaded and before GConfig is cleared.
        TSlaveTransClass_Seps trans;
        TVSPInfo info;
        ResetVSPInfo(info);
        info.SerialName = "ttyS0";
        info.IPAddr = "127.0.0.1";
        info.MapMode = rm_slave;
        info.BootActive = true;
        // A port that was free when UnusedPort looked can be taken before Listen binds it. A
        // failed Listen sets Port back to 0, which makes the loop try another, up to 20 times.
        for (int tries = 0; tries < 20 && info.Port == 0; ++tries) {
            info.Port = UnusedPort();
            if (!trans.Listen(info)) info.Port = 0;
        }
        ASSERT_NE(info.Port, 0);
        trans.ApplyVSPInfo(info, true);
        ASSERT_TRUE(trans.StartMapping(info, true));
        Fd client = ConnectLoopback(info.Port);
        ASSERT_GE(client.get(), 0);
        App app(dir.file("ttyS0"));
        ASSERT_TRUE(app.ok());
        // Both ends must be in place before the first byte, or it could arrive while the port
        // still counts as closed.
        ASSERT_TRUE(WaitUntil([&] { return trans.Server().ClientCount() == 1 && trans.Port()->PortOpened(); }));
        ASSERT_TRUE(WriteAll(client.get(), "from-device"));
        EXPECT_EQ(app.Read(11), "from-device");
        EXPECT_EQ(trans.LineStateCopy().ModemLineB, 1);
        ASSERT_TRUE(app.Write("from-program"));
        EXPECT_EQ(ReadUpTo(client.get(), 12, ScaledMs(5000)), "from-program");
        EXPECT_GE(c->bytesOut.load(), 12);
        EXPECT_GE(c->bytesIn.load(), 11);
    }
    extlib::Unload();
    EXPECT_EQ(c->freed.load(), 1);
    // GConfig points to the local store, so it must not outlive this function.
    GConfig = nullptr;
    GGlobalSet = TGlobalSetInfo{};
}

// Eight mappings call one library from all their workers at once; every byte arrives.
TEST(ExtLibConcurrency, EightMappingsShareOneLibrary) {
    TempDir dir;
    IniStore store(dir.file("ZELK.INI"));
    store.WriteString("GlobalSet", "VSPDir", dir.path());
    GConfig = &store;
    GGlobalSet = TGlobalSetInfo{};
    GGlobalSet.RetryCntinterval = 100;
    QString why;
    ASSERT_TRUE(extlib::Load(kLibDir, LibName("pass"), &why)) << why.toStdString();
    Counters c("pass");
    constexpr int kMappings = 8;
    constexpr size_t kBytes = 64 * 1024;
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<std::unique_ptr<TBaseMasterTransClass>> trans;
    for (int i = 0; i < kMappings; ++i) {
        peers.push_back(std::make_unique<Peer>(true));
        ASSERT_TRUE(peers.back()->Start());
        // Alternates the implementations, so four mappings of each share the library.
        trans.emplace_back(CreateClientTrans(i % 2));
        TVSPInfo info;
        ResetVSPInfo(info);
        info.SerialName = QStringLiteral("ttyC%1").arg(i);
        info.IPAddr = "127.0.0.1";
        info.Port = peers.back()->port();
        info.MapMode = rm_master;
        info.BootActive = true;
        ASSERT_TRUE(trans.back()->StartMapping(info, true));
    }
    // Each thread writes only its own element, and the elements are read after the joins, so no
    // lock is needed.
    std::vector<std::string> got(kMappings);
    std::vector<std::thread> apps;
    std::atomic<int> done{0};
    for (int i = 0; i < kMappings; ++i)
        apps.emplace_back([&, i] {
            App app(dir.file(QStringLiteral("ttyC%1").arg(i)));
            if (app.ok()) {
                // A different seed per mapping makes bytes that stray into another mapping show up
                // as a difference.
                const std::string data = Pattern(kBytes, 10 + i);
                // Writing on a second thread lets the echo be read meanwhile. With 64 KiB each
                // way, writing everything first could fill the buffers and block.
                std::thread w([&] { app.Write(data); });
                const std::string back = app.Read(kBytes, 20000);
                got[i] = back == data ? "ok" : "differs after " + std::to_string(back.size()) + " bytes";
                w.join();
            }
            // Counted even when the port could not be opened, so the wait below ends; the empty
            // entry in got then fails the check.
            ++done;
        });
    // The workers' reports are served here meanwhile.
    WaitUntil([&] { return done == kMappings; }, 30000);
    for (auto& t : apps) t.join();
    for (int i = 0; i < kMappings; ++i) EXPECT_EQ(got[i], "ok") << "mapping " << i;
    // Eight times 65536 is 524288 bytes, a total that concurrent workers reach only if no addition
    // is lost.
    EXPECT_GE(c->bytesOut.load(), static_cast<long long>(kMappings * kBytes));
    trans.clear();
    extlib::Unload();
    GConfig = nullptr;
    GGlobalSet = TGlobalSetInfo{};
}

}  // namespace
