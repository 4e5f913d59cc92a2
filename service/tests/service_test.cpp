// The unit and its registration through the real systemctl, against a folder standing for the
// system's root (systemctl --root): no systemd needs to run.

#include "service/serviceregistry.h"
#include "service/servicecommands.h"
#include "service/unitfile.h"
#include "testing/testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::testing;

namespace {

// The folder is fixed at build time, so the units under test name the dorvek of this build.
const QString kProgram = QStringLiteral(ZELK_RUNTIME_DIR "/dorvek");

bool HaveSystemctl() { return !QStandardPaths::findExecutable("systemctl").isEmpty(); }

// Runs a program; its exit code, with everything it printed in `out`.
int RunProgram(const QString& program, const QStringList& args, QString* out) {
    // -1 stands for a program that did not start, did not end within 30 seconds or crashed, so
    // none of these can pass for exit code 0. In the first two cases `out` is left as it was.
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(30000)) return -1;
    if (out) *out = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// A stand-in for systemctl that says what a machine without systemd says.
QString FailingSystemctl(const TempDir& dir) {
    // The message goes to stderr, so a test that finds it in the reason also shows that the
    // registry collects both channels.
    const QString path = dir.file("systemctl");
    WriteFile(path, "#!/bin/sh\necho 'System has not been booted with systemd as init system (PID 1).' >&2\nexit 1\n");
    // Without the execute right the script would not start, and the case would test the "could not
    // be run" path instead.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// The program name is shared by the process, so a test that changes it must put it back. Doing so
// in the destructor covers a test that is left early by a failed ASSERT.
struct SystemctlReset {
    ~SystemctlReset() { TServiceRegistry::SetSystemctl(QStringLiteral("systemctl")); }
};

}  // namespace

// Feeds UnitText homes and program paths with special characters and compares the whole ExecStart
// line. The home is an argument and gets escapes; the program's path can only have its % doubled,
// so other special characters there are refused.
TEST(ServiceUnit, PathsWithCharactersSystemdWouldExpandStayAsTheyAre) {
    struct Case {
        const char* home;
        const char* execLine;  // empty: refused
    } cases[] = {
        {"/srv/dorvek/", R"(ExecStart="PROGRAM" --service --home "/srv/dorvek/")"},
        {"/srv/my ports/", R"(ExecStart="PROGRAM" --service --home "/srv/my ports/")"},
        {"/srv/100%/$HOME/", R"(ExecStart="PROGRAM" --service --home "/srv/100%%/$$HOME/")"},
        {R"(/srv/a"b\c/)", R"(ExecStart="PROGRAM" --service --home "/srv/a\"b\\c/")"},
        {"/srv/x\nExecStartPre=/bin/rm -rf /", ""},
        {"relative/home/", ""},
    };
    // The program's own path: % as a specifier escape, the characters systemd does not undo there refused.
    QString why;
    // 50% must come out as 50%%, which systemd reads back as a single percent sign.
    EXPECT_TRUE(UnitText({"/opt/50%/dorvek", "/srv/", "ZELKService"}, &why).contains(R"(ExecStart="/opt/50%%/dorvek" --service)"));
    for (const char* program : {"/opt/a$b/dorvek", "/opt/a\"b/dorvek", "/opt/a\\b/dorvek", "/opt/a'b/dorvek"}) {
        SCOPED_TRACE(program);
        why.clear();
        // An empty text is the sign of refusal, and the reason must tell the administrator the way
        // out.
        EXPECT_TRUE(UnitText({program, "/srv/", "ZELKService"}, &why).isEmpty());
        EXPECT_TRUE(why.contains("move the program")) << why.toStdString();
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home);
        QString why;
        const QString text = UnitText({kProgram, QString::fromUtf8(c.home), "ZELKService"}, &why);
        if (!*c.execLine) {
            EXPECT_TRUE(text.isEmpty()) << text.toStdString();
            EXPECT_FALSE(why.isEmpty());
            continue;
        }
        // PROGRAM is a marker in the table, filled in here because the real path depends on the
        // build folder.
        const QString line = QString::fromUtf8(c.execLine).replace("PROGRAM", kProgram);
        // Splitting into lines demands an exact match; a plain contains() would accept extra words
        // after the home.
        EXPECT_TRUE(text.split('\n').contains(line)) << text.toStdString();
        // The prefix also matches ExecStartPre and its like, so a second directive slipped in
        // through a path would make the count 2.
        EXPECT_EQ(text.count("\nExecStart"), 1);
    }
}

// The tests above compare text with what we expect; here systemd's own parser judges the unit,
// once with a plain home and once with one holding a space, %, quotes and $.
TEST(ServiceUnit, PassesSystemdsOwnCheck) {
    if (QStandardPaths::findExecutable("systemd-analyze").isEmpty()) GTEST_SKIP() << "needs systemd-analyze";
    // The check looks at the program named in ExecStart as well, so a dorvek that is not built
    // would fail it for a reason unrelated to the text.
    ASSERT_TRUE(QFileInfo(kProgram).isExecutable());
    TempDir dir;
    for (const QString& home : {dir.path() + "/", dir.path() + "/100% \"odd\" $home/"}) {
        SCOPED_TRACE(home.toStdString());
        QString why;
        const QString text = UnitText({kProgram, home, "ZELKService"}, &why);
        ASSERT_FALSE(text.isEmpty()) << why.toStdString();
        WriteFile(dir.file("ZELKService.service"), text.toStdString());
        QString out;
        EXPECT_EQ(RunProgram("systemd-analyze", {"verify", dir.file("ZELKService.service")}, &out), 0) << out.toStdString();
        // The output may speak of other units on the machine; only a message carrying our unit's
        // name counts.
        EXPECT_FALSE(out.contains("ZELKService.service:")) << "a complaint about our unit: " << out.toStdString();
    }
}

// Walks one registry through its whole life: not registered, installed, installed again, removed,
// removed again, and removed after the file was deleted by hand. The steps build on each other, so
// their order matters.
TEST(ServiceRegistry, InstallEnablesUninstallRemovesAndEachSaysWhenThereIsNothingToDo) {
    if (!HaveSystemctl()) GTEST_SKIP() << "needs systemctl";
    TempDir root, home;
    TServiceRegistry registry(root.path());
    // The link that enabling makes, from WantedBy=multi-user.target in the unit's [Install]
    // section.
    const QString wants = root.file("etc/systemd/system/multi-user.target.wants/ZELKService.service");
    EXPECT_FALSE(registry.IsRegistered());

    TServiceCommandResult r = InstallService(registry, OwnServiceUnit(kProgram, home.path() + "/"));
    EXPECT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_EQ(r.message, "Service installed successfully");
    EXPECT_TRUE(registry.IsRegistered());
    // isSymLink looks at the link itself, so it does not matter whether its target can be reached
    // from outside the root.
    EXPECT_TRUE(QFileInfo(wants).isSymLink()) << "enabled";
    const std::string unit = ReadFile(registry.UnitPath());
    EXPECT_NE(unit.find("Type=notify"), std::string::npos) << unit;
    EXPECT_NE(unit.find("--home \"" + home.str() + "/\""), std::string::npos) << unit;

    // Someone edited the unit: a second registration leaves it as it is.
    WriteFile(registry.UnitPath(), unit + "# local change\n");
    // The home differs from the first one on purpose: an overwrite would change the text and show
    // in the comparison below.
    r = InstallService(registry, OwnServiceUnit(kProgram, "/elsewhere/"));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.startsWith("Service \"ZELKService\" failed to install with error: \"")) << r.message.toStdString();
    EXPECT_TRUE(r.message.contains("already exists")) << r.message.toStdString();
    EXPECT_EQ(ReadFile(registry.UnitPath()), unit + "# local change\n");

    r = UninstallService(registry);
    EXPECT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_EQ(r.message, "Service uninstalled successfully");
    EXPECT_FALSE(QFileInfo::exists(registry.UnitPath()));
    EXPECT_FALSE(QFileInfo(wants).isSymLink()) << "disabled";
    EXPECT_FALSE(registry.IsRegistered());

    r = UninstallService(registry);
    EXPECT_FALSE(r.ok);
    // The prefix is compared without the reason, which holds the path of the temporary folder.
    EXPECT_TRUE(r.message.startsWith("Service \"ZELKService\" failed to uninstall with error: \"")) << r.message.toStdString();

    // The unit removed by hand while still enabled: removing cleans the enabling link up.
    ASSERT_TRUE(InstallService(registry, OwnServiceUnit(kProgram, home.path() + "/")).ok);
    // This leaves a dangling link in the wants folder. UninstallService then takes the branch that
    // deletes the link itself, without running systemctl.
    ASSERT_TRUE(QFile::remove(registry.UnitPath()));
    EXPECT_TRUE(UninstallService(registry).ok);
    EXPECT_FALSE(QFileInfo(wants).isSymLink());
}

// Register has already written the unit when it calls systemctl, so each case checks that the file
// is taken back. The real systemctl is not needed here.
TEST(ServiceRegistry, AFailureLeavesNothingHalfRegisteredAndSaysWhy) {
    SystemctlReset reset;
    TempDir root, tools;
    TServiceRegistry registry(root.path());
    const TServiceUnit unit = OwnServiceUnit(kProgram, root.path() + "/");
    struct Case {
        const char* what;
        QString systemctl;
        const char* reason;
    } cases[] = {
        {"systemctl refuses", FailingSystemctl(tools), "has not been booted with systemd"},
        {"systemctl missing", tools.file("no-such-systemctl"), "could not be run"},
    };
    // The two cases fail at different points of Systemctl: one program runs and exits with 1, the
    // other cannot be started at all.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TServiceRegistry::SetSystemctl(c.systemctl);
        QString why;
        EXPECT_FALSE(registry.Register(unit, &why));
        EXPECT_TRUE(why.contains(c.reason)) << why.toStdString();
        EXPECT_FALSE(QFileInfo::exists(registry.UnitPath())) << "the unit went again";
        EXPECT_FALSE(registry.IsRegistered());
    }
    TServiceRegistry::SetSystemctl("systemctl");

    // The unit folder cannot be made: the reason is the system's.
    TempDir blocked;
    // A plain file named etc stops mkpath even for root, whom missing write rights would not stop.
    // Register gives up there, before systemctl is called.
    WriteFile(blocked.file("etc"), "a file where a folder should be");
    QString why;
    EXPECT_FALSE(TServiceRegistry(blocked.path()).Register(unit, &why));
    EXPECT_TRUE(why.contains("cannot be written")) << why.toStdString();
}

// With a folder as root there is no running systemd to talk to, so both calls must fail and pass a
// reason on.
TEST(ServiceRegistry, StartAndStopSayWhySystemdCannotDoIt) {
    if (!HaveSystemctl()) GTEST_SKIP() << "needs systemctl";
    TempDir root;
    TServiceRegistry registry(root.path());
    QString why;
    EXPECT_FALSE(registry.Start(&why));
    // The text names the command as an administrator would type it, without the --root that was
    // passed along.
    EXPECT_TRUE(why.contains("systemctl start ZELKService.service failed")) << why.toStdString();
    why.clear();
    EXPECT_FALSE(registry.Stop(&why));
    EXPECT_FALSE(why.isEmpty());
}

// Registers as root, then looks at the same unit from a child process with another user's rights.
// Dropping the rights in a child keeps this process root for the checks at the end.
TEST(ServiceRegistry, AnAccountWithoutRightsSeesNoServiceAndCannotRegisterOne) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    if (!HaveSystemctl()) GTEST_SKIP() << "needs systemctl";
    TempDir root;
    // Mode 0705 lets others enter and read the folder. If they could not, IsRegistered would fail
    // at finding the file and the write check would go untested.
    QFile::setPermissions(root.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    const TServiceRegistry registry(root.path());
    const TServiceUnit unit = OwnServiceUnit(kProgram, root.path() + "/");
    ASSERT_TRUE(registry.Register(unit, nullptr));
    // As nobody: the unit is there, but not this account's to manage.
    EXPECT_EQ(RunInChild(true, [&] {
                  // The number returned tells which step went wrong: 1 for seeing the service, 2
                  // for removing it, 3 for registering one, 0 when all went as expected.
                  if (registry.IsRegistered()) return 1;
                  QString why;
                  if (UninstallService(registry).ok) return 2;
                  const TServiceRegistry fresh(root.path() + "/other");
                  // The new root lies inside a folder this user may not write to, so making its
                  // folders fails. The first letter is left out of the text to match either case.
                  if (fresh.Register(unit, &why) || !why.contains("ermission denied")) return 3;
                  return 0;
              }),
              0);
    // Asked again in the parent, to show that the child's attempt to uninstall left the unit in
    // place.
    EXPECT_TRUE(registry.IsRegistered()) << "still registered for root";
    EXPECT_FALSE(QFileInfo::exists(root.file("other/etc/systemd/system/ZELKService.service")));
}
