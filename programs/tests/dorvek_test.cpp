// Runs the real dorvek binary.
#include "core/inistore.h"
#include "testing/testsupport.h"

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <gtest/gtest.h>

using zelk::IniStore;
using zelk::testing::TempDir;
using zelk::testing::WaitUntil;
using zelk::testing::WriteFile;

namespace {
// Runs the built dorvek binary as a child process and judges it from outside, by exit code,
// printed text and the files it leaves. A test that needs settings writes a ZELK.INI into a
// temporary home and hands that folder over with --home, so one test cannot see another's state.
// Most runs are expected to end by themselves within a time limit; the headless one has to be
// stopped by a signal. The expected exit codes carry the meaning: 0 for done, 1 for a failed
// service or list request, 2 for a start that was refused.
const QString kDorvek = QStringLiteral(ZELK_RUNTIME_DIR "/dorvek");
}

// The written file has no TCPIPIntf, so the key can be read only after the program itself has
// added it. That serves as the sign that the start has come far enough.
TEST(Dorvek, HeadlessWritesDefaultsAndEndsOnSigterm) {
    TempDir home;
    WriteFile(home.file("ZELK.INI"), "[GlobalSet]\nRunMode=Client\nboot_initvsp=0\n");
    QProcess p;
    p.start(kDorvek, {"--headless", "--home", home.path()});
    ASSERT_TRUE(p.waitForStarted());
    ASSERT_TRUE(WaitUntil([&] {
        QString v;
        return IniStore(home.file("ZELK.INI")).ReadString("GlobalSet", "TCPIPIntf", v);
    }, 10000));
    EXPECT_EQ(p.state(), QProcess::Running);
    // A second run on the same home ends at once, naming the first.
    ASSERT_TRUE(WaitUntil([&] { return QFileInfo::exists(home.file(".dorvek-desktop.lock")); }, 10000));
    // Started only once the lock file exists; started earlier, this run could find no lock and
    // take the home for itself.
    QProcess second;
    second.start(kDorvek, {"--headless", "--home", home.path()});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 2);
    const QString err = QString::fromLocal8Bit(second.readAllStandardError());
    // The message must carry the process id of the first run, so a user can find what holds the
    // home.
    EXPECT_TRUE(err.contains(QStringLiteral("already running on %1/ (process %2)").arg(home.path()).arg(p.processId())))
        << err.toStdString();
    // The refused start must leave the first run untouched.
    EXPECT_EQ(p.state(), QProcess::Running);
    p.terminate();  // SIGTERM
    ASSERT_TRUE(p.waitForFinished(10000));
    // A SIGTERM left to its default action would show as CrashExit; NormalExit proves the program
    // handled the signal and returned by itself.
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
}

// The key is there, but with a lower-case value: `client` is not accepted for `Client`, so the
// start is refused with 2 instead of falling back to some mode.
TEST(Dorvek, HeadlessWithoutRunModeNamesFileAndKey) {
    TempDir home;
    WriteFile(home.file("ZELK.INI"), "[GlobalSet]\nRunMode=client\n");
    QProcess p;
    p.start(kDorvek, {"--headless", "--home", home.path()});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 2);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_TRUE(err.contains("RunMode")) << err.toStdString();
    EXPECT_TRUE(err.contains(home.file("ZELK.INI"))) << err.toStdString();
}

// No home is passed, so both switches have to work without settings. One QProcess serves both
// runs, which is allowed because the first has been waited for.
TEST(Dorvek, HelpAndVersion) {
    QProcess p;
    p.start(kDorvek, {"--version"});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_TRUE(p.readAllStandardOutput().startsWith("dorvek "));
    p.start(kDorvek, {"--help"});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_TRUE(p.readAllStandardOutput().contains("--headless"));
}

// INSTALL and UNINSTALL against a folder standing for the system's root, in the order an
// administrator might type them; a start that systemd did not make while the unit is there.
TEST(Dorvek, ServiceSwitchesRegisterAndRemoveTheUnitAndOtherStartsEndWhileItIsThere) {
    if (QStandardPaths::findExecutable("systemctl").isEmpty()) GTEST_SKIP() << "needs systemctl";
    TempDir root, home;
    WriteFile(home.file("ZELK.INI"), "[GlobalSet]\nRunMode=Client\n");
    const QString unit = root.file("etc/systemd/system/ZELKService.service");
    // The rows are steps, not independent cases: each finds the unit as the row before left it.
    // The first install creates it, so the second fails with 1 and leaves it in place; after the
    // uninstall in row five, row six has nothing to remove and fails. Moving a row changes what
    // the next ones must expect.
    struct Case {
        QStringList args;
        int exitCode;
        const char* says;  // on stderr; empty: nothing about the service
        bool unitAfter;
    } cases[] = {
        {{"-INSTALL"}, 0, "Service installed successfully", true},
        {{"/install", "/silent"}, 1, "Service \"ZELKService\" failed to install with error: \"The unit", true},
        {{}, 1, "The service ZELKService is registered", true},
        {{"\\Install"}, 1, "Register or remove the service with -INSTALL", true},
        {{"-UNINSTALL", "-SILENT"}, 0, "", false},
        {{"/uninstall"}, 1, "Service \"ZELKService\" failed to uninstall with error:", false},
        {{"/INSTALL", "-silent"}, 0, "", true},
        {{"-uninstall"}, 0, "Service uninstalled successfully", false},
        {{}, 2, "no display", false},   // the desktop path again: here without a display
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        QProcess p;
        // Without a display: a window or box would wait for a user.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
        p.setProcessEnvironment(env);
        // With empty `args` this is a plain start, which has to refuse while the unit exists and
        // otherwise goes on to look for a display.
        p.start(kDorvek, QStringList{"--root", root.path(), "--home", home.path()} + c.args);
        ASSERT_TRUE(p.waitForFinished(20000));
        const QString err = QString::fromLocal8Bit(p.readAllStandardError());
        EXPECT_EQ(p.exitCode(), c.exitCode) << err.toStdString();
        // The silent switch mutes success only: the failing `/install /silent` still has to say
        // why. The pattern leaves out the first letter to match both "Service" and "service".
        if (*c.says) EXPECT_TRUE(err.contains(c.says)) << err.toStdString();
        else EXPECT_FALSE(err.contains("ervice")) << "silent\n" << err.toStdString();
        EXPECT_EQ(QFileInfo::exists(unit), c.unitAfter);
    }
}

// A display that cannot be reached ends the desktop start with the reason (Qt itself would
// abort, advising to reinstall), whatever the variables name.
TEST(Dorvek, ADisplayThatCannotBeReachedEndsTheStartWithTheReason) {
    TempDir home, runtime;
    WriteFile(home.file("ZELK.INI"), "[GlobalSet]\nRunMode=Client\nVSPDir=" + home.str() + "/ports\n");
    // Takes the first number from 190 up that has no socket file: if X190 exists and X191 does
    // not, the display is :191.
    int unused = 190;  // an X display number without a server
    while (unused < 250 && QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(unused))) ++unused;
    const QString display = QStringLiteral(":%1").arg(unused);
    struct Case {
        const char* what;
        QString displayVar, wayland;
        // When both variables are set and neither display is there, the X server's reason is the
        // one expected.
        QString says;
    } cases[] = {
        {"X server not there", display, "", "cannot connect to the X server " + display},
        {"Wayland socket not there, no X", "", "wayland-77", "the Wayland display wayland-77 is not there"},
        {"Wayland socket not there, X not there", display, "wayland-77", "cannot connect to the X server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Cleared first so that nothing from the tester's own session decides the outcome; a row
        // then sets just the variables it names.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
        if (!c.displayVar.isEmpty()) env.insert("DISPLAY", c.displayVar);
        if (!c.wayland.isEmpty()) env.insert("WAYLAND_DISPLAY", c.wayland);
        // An empty folder, so a Wayland socket of the same name on the test machine cannot be
        // found.
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(kDorvek, {"--home", home.path()});
        ASSERT_TRUE(p.waitForFinished(20000));
        const QString err = QString::fromLocal8Bit(p.readAllStandardError());
        // An abort inside Qt would show here as CrashExit.
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << err.toStdString();
        EXPECT_EQ(p.exitCode(), 2) << err.toStdString();
        EXPECT_TRUE(err.contains("no display (" + c.says)) << err.toStdString();
        EXPECT_TRUE(err.contains("--headless")) << err.toStdString();
        // The display has to be checked before any port is built, or a failed start would leave
        // links behind.
        EXPECT_FALSE(QFileInfo::exists(home.file("ports"))) << "no port was made";
    }
}

TEST(Dorvek, ListPrintsTheMappingsOfTheFileWithoutMakingPorts) {
    TempDir home;
    WriteFile(home.file("ZELK.INI"), "[GlobalSet]\nRunMode=Client\nVSPDir=" + home.str() +
                                         "/ports\n[VSP]\nttyL0=127.0.0.1:7001;Active;Client\nttyL1=nonsense\n"
                                         "[VSPNOTE]\nttyL0=bench device\n");
    QProcess p;
    p.start(kDorvek, {"list", "--home", home.path()});
    ASSERT_TRUE(p.waitForFinished(10000));
    const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    EXPECT_TRUE(out.contains("ttyL0  127.0.0.1:7001  active  bench device")) << out.toStdString();
    EXPECT_TRUE(out.contains("line 2 not used: ttyL1=nonsense")) << out.toStdString();
    EXPECT_FALSE(QFileInfo::exists(home.file("ports/ttyL0")));
    // A home without a settings file is an error for `list`, not an empty list.
    p.start(kDorvek, {"list", "--home", home.file("nowhere")});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_TRUE(p.readAllStandardError().contains("no settings file"));
}
