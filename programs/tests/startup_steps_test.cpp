// Steps of the program start: default mappings, the service decision, and the call points of
// the start sequence that later layers plug into.
#include "core/globals.h"
#include "core/inistore.h"
#include "core/settings.h"
#include "core/startup.h"
#include "testing/testsupport.h"

#include <QDir>
#include <QFile>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

using namespace zelk;
using zelk::testing::ReadFile;
using zelk::testing::TempDir;
using zelk::testing::WriteFile;

namespace {

// The entries after COM7 and the repeated COM5 are there on purpose. A line without a name and one
// without a value must not reach the [VSP] list, and the second COM5 in [RTC_Def] forces a rename
// even when no system port is in the way.
const std::string kDefaults =
    "[RTS_Def]\nCOM5=192.168.192.100:6020;Active;Client\nCOM6=192.168.192.100:6021;Active;Client\n"
    "COM7=192.168.192.100:6022;Active;Client\n=nameless\nCOM9=\n"
    "[RTC_Def]\nCOM5=0.0.0.0:6020;Active;Server\nCOM5=0.0.0.0:6021;Active;Server\n"
    "[QRIXS_Def]\nCOM5=192.168.192.100:6020;Active;Client\n"
    "[QRIXC_Def]\nCOM6=0.0.0.0:6021;Active;Server\n";

// A settings file in a temporary home whose virtual port folder the test controls.
class Home {
public:
    // The file has to be on disk before the store is opened on it. VSPDir points into the
    // temporary home, so the links made by TakeName, not the machine's real ports, decide which
    // names are taken. The OLD entry lets a test tell a replaced list from an untouched one.
    Home() {
        QDir().mkpath(dir.file("ports"));
        WriteFile(dir.file("ZELK.INI"), "[GlobalSet]\nRunMode=(unset)\nVSPDir=" + dir.file("ports").toStdString() +
                                            "\n[VSP]\nOLD=1.2.3.4:5;Active;Client\n" + kDefaults);
        GAppPath = dir.path() + "/";
        delete GConfig;
        GConfig = new IniStore(dir.file("ZELK.INI"));
    }
    // GConfig is reset to null because the next Home deletes whatever it points to; a stale
    // pointer there would be freed twice.
    ~Home() {
        delete GConfig;
        GConfig = nullptr;
        if (pty_ >= 0) close(pty_);
    }
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;

    // Makes `name` a serial port of the system: a link in the port folder to a live
    // pseudo-terminal.
    void TakeName(const QString& name) {
        // The pseudo-terminal is opened on the first call and shared by all links, so taking 2048
        // names costs one descriptor. It stays open until the destructor, which keeps the link
        // target live.
        if (pty_ < 0) {
            pty_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(pty_, 0);
            ASSERT_EQ(grantpt(pty_), 0);
            ASSERT_EQ(unlockpt(pty_), 0);
            slave_ = QString::fromLocal8Bit(ptsname(pty_));
        }
        // A failing ASSERT in here leaves only this helper; the calling test carries on, already
        // marked as failed.
        ASSERT_TRUE(QFile::link(slave_, dir.file("ports/" + name)));
    }
    // Reads through a fresh store, so the result shows what was written to the file and not what
    // GConfig merely holds in memory.
    QStringList VSPLinesOnDisk() const { return IniStore(dir.file("ZELK.INI")).SectionLines("VSP"); }

    TempDir dir;

private:
    int pty_ = -1;
    QString slave_;
};

// In the second case COM5 is taken and COM1 too, so the first line becomes COM2. The link com6
// blocks COM6 despite its case, and with COM2 now used that line becomes COM3. COM7 is free and
// stays. In the dt_rtc case the first line uses up COM5, so the second falls to COM1.
TEST(DefaultMappings, CopiedByDeviceTypeWithFreeNames) {
    struct Case {
        const char* what;
        TDevtype type;
        QStringList taken;
        QStringList want;
    } cases[] = {
        {"client device", dt_rts, {},
         {"COM5=192.168.192.100:6020;Active;Client", "COM6=192.168.192.100:6021;Active;Client",
          "COM7=192.168.192.100:6022;Active;Client"}},
        {"names of system ports move to the lowest free COMn", dt_rts, {"COM5", "com6", "COM1"},
         {"COM2=192.168.192.100:6020;Active;Client", "COM3=192.168.192.100:6021;Active;Client",
          "COM7=192.168.192.100:6022;Active;Client"}},
        {"a name written before counts as used", dt_rtc, {},
         {"COM5=0.0.0.0:6020;Active;Server", "COM1=0.0.0.0:6021;Active;Server"}},
        {"the other device types", dt_qrixs, {}, {"COM5=192.168.192.100:6020;Active;Client"}},
        {"", dt_qrixc, {}, {"COM6=0.0.0.0:6021;Active;Server"}},
        {"UDP broadcast brings none", dt_udpbroadcast, {}, {}},
        {"no device type", dt_none, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own port folder and settings file, so names taken in one case do not
        // count in the next.
        Home home;
        for (const QString& n : c.taken) home.TakeName(n);
        ASSERT_TRUE(CopyDefaultMappings(c.type));
        EXPECT_EQ(home.VSPLinesOnDisk(), c.want) << "the old list is replaced and the file written";
    }
}

TEST(DefaultMappings, LineWithoutAnyFreeNameIsDropped) {
    Home home;
    // This takes the default's own name COM6 as well as the possible replacements. The copy still
    // returns true, and the OLD entry goes even though nothing takes its place.
    for (int n = 1; n <= 2048; ++n) home.TakeName(QString("COM%1").arg(n));
    ASSERT_TRUE(CopyDefaultMappings(dt_qrixc));
    EXPECT_TRUE(home.VSPLinesOnDisk().isEmpty());
}

// Only bvm_defvsp replaces the [VSP] list; bvm_muster stores the run mode and leaves the list
// alone. With dt_udpbroadcast the replacement is an empty list, so OLD disappears there too. A
// false result leaves the file as it was, yet `mode` may already have changed.
TEST(RunModeChoice, DeviceTypeAndBuildModeDecide) {
    const QStringList old = {"OLD=1.2.3.4:5;Active;Client"};
    const QStringList rts = {"COM5=192.168.192.100:6020;Active;Client", "COM6=192.168.192.100:6021;Active;Client",
                             "COM7=192.168.192.100:6022;Active;Client"};
    struct Case {
        TDevtype device;
        TBuildVSPMode build;
        bool ok;
        TRunMode mode;        // the in/out value afterwards (starts as rm_none)
        const char* stored;   // RunMode in the file; "" when none was written
        QStringList vsp;
        // One question means that dt_none ended the choice before the build mode was asked for.
        int questions;
    } cases[] = {
        {dt_rts, bvm_defvsp, true, rm_master, "Client", rts, 2},
        {dt_qrixs, bvm_muster, true, rm_master, "Client", old, 2},
        {dt_rtc, bvm_muster, true, rm_slave, "Server", old, 2},
        {dt_udpbroadcast, bvm_defvsp, true, rm_udpb, "UDP_BC", {}, 2},
        {dt_qrixc, bvm_none, false, rm_slave, "", old, 2},  // the mode is taken before the second question
        {dt_none, bvm_defvsp, false, rm_none, "", old, 1},
    };
    for (const auto& c : cases) {
        // Joins both enum values into one label, so a device of 2 with a build mode of 1 would
        // show as 21.
        SCOPED_TRACE(int(c.device) * 10 + int(c.build));
        Home home;
        int questions = 0;
        RunModeQuestions ask;
        ask.askDeviceType = [&] { ++questions; return c.device; };
        ask.askBuildMode = [&] { ++questions; return c.build; };
        TRunMode mode = rm_none;
        EXPECT_EQ(ChooseRunMode(mode, ask), c.ok);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(questions, c.questions);
        QString stored;
        IniStore(home.dir.file("ZELK.INI")).ReadString("GlobalSet", "RunMode", stored);
        // Home writes "(unset)" as the run mode, so reading it back proves that nothing was
        // stored.
        EXPECT_EQ(stored, *c.stored ? QString(c.stored) : QString("(unset)"));
        EXPECT_EQ(home.VSPLinesOnDisk(), c.vsp);
    }
}

// The four values cover both branches: 1 and 2 start a sync worker with that number, 0 and 3 start
// none. The run with 3 also makes the extension fail to load.
TEST(StartSequence, LaterLayersArePluggedInAndFreedOnce) {
    for (int synprot : {0, 1, 2, 3}) {
        SCOPED_TRACE(synprot);
        TempDir home;
        WriteFile(home.file("ZELK.INI"),
                  "[GlobalSet]\nRunMode=Client\nExtDll=\nsynprot=" + std::to_string(synprot) + "\n");
        QString err;
        ASSERT_TRUE(PrepareHome(home.path(), home.path(), &err));
        // The hooks append to this list by reference, and the free hooks run only in
        // FreeGlobalConfig, so it has to outlive that call.
        QStringList calls;
        StartupHooks hooks;
        hooks.createDiscovery = [&] { calls << "discovery"; };
        hooks.freeDiscovery = [&] { calls << "free discovery"; };
        hooks.loadExtension = [&](const QString& folder, const QString& name) {
            calls << "extension " + folder + name;
            return synprot != 3;  // the library "fails to load" in one run
        };
        hooks.freeExtension = [&] { calls << "free extension"; };
        hooks.createSyncWorker = [&](int p) { calls << QString("sync %1").arg(p); };
        hooks.freeSyncWorker = [&] { calls << "free sync"; };
        // The result is Ok even when loadExtension returned false: a missing extension does not
        // stop the start.
        ASSERT_EQ(LoadGlobalConfig(hooks, &err), StartResult::Ok) << err.toStdString();

        QStringList want = {"discovery", "extension " + home.file("extdllp.so")};
        if (synprot == 1 || synprot == 2) want << QString("sync %1").arg(synprot);
        EXPECT_EQ(calls, want);
        // After a failed load the name stays empty, although the default name is still written to
        // the file.
        EXPECT_EQ(LoadedExtDllName(), synprot == 3 ? QString() : QString("extdllp.so"));
        EXPECT_NE(ReadFile(home.file("ZELK.INI")).find("ExtDll=extdllp.so"), std::string::npos)
            << "an empty ExtDll gets the default written back";

        calls.clear();
        FreeGlobalConfig();
        // The second call must add nothing to `calls`; a hook that ran again would show up as an
        // extra entry.
        FreeGlobalConfig();
        want = {};
        // The sync worker goes first, then discovery, then the extension, which is not the exact
        // reverse of the creation order. An extension that failed to load is not freed.
        if (synprot == 1 || synprot == 2) want << "free sync";
        want << "free discovery";
        if (synprot != 3) want << "free extension";
        EXPECT_EQ(calls, want);
        EXPECT_EQ(LoadedExtDllName(), QString());
        EXPECT_EQ(GConfig, nullptr);
    }
}

// With synprot=1 a sync worker would be due, so a count of zero shows that the run mode is checked
// before any of these hooks is called.
TEST(StartSequence, NothingIsPluggedInWhenTheRunModeIsMissing) {
    TempDir home;
    WriteFile(home.file("ZELK.INI"), "[GlobalSet]\nRunMode=nonsense\nsynprot=1\n");
    QString err;
    ASSERT_TRUE(PrepareHome(home.path(), home.path(), &err));
    int calls = 0;
    StartupHooks hooks;
    hooks.createDiscovery = [&] { ++calls; };
    hooks.createSyncWorker = [&](int) { ++calls; };
    // Counts the call and reports success in one expression, since the incremented value is above
    // zero.
    hooks.loadExtension = [&](const QString&, const QString&) { return ++calls > 0; };
    EXPECT_EQ(LoadGlobalConfig(hooks, &err), StartResult::NoRunMode);
    EXPECT_EQ(calls, 0);
    FreeGlobalConfig();
}

}  // namespace
