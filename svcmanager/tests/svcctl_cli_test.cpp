// zelksvcctl's command line, run as the program itself without a display, against a unit root
// of its own (systemctl --root): what each command prints and its exit code.
#include "testing/testsupport.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

using namespace zelk::testing;

namespace {

struct Outcome {
    int exitCode = -1;
    QString out, err;
};

Outcome SvcCtl(const QString& program, const QStringList& args) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(var);
    p.setProcessEnvironment(env);
    p.start(program, args);
    Outcome r;
    if (!p.waitForFinished(static_cast<int>(30000 * TimeScale()))) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << "zelksvcctl " << args.join(' ').toStdString() << " did not end";
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

const QString kProgram = QStringLiteral(ZELK_RUNTIME_DIR "/zelksvcctl");

// The steps run in order on one root: each sees what the ones before it left.
TEST(SvcCtlCommandLine, CommandsOnAUnitRoot) {
    TempDir root, home;
    const QString unit = root.file("etc/systemd/system/ZELKService.service");
    struct Step {
        QStringList args;   // --home and --root are put in front
        int exitCode;
        const char* text;   // in stdout or stderr
        bool registered;    // afterwards
    } const steps[] = {
        {{"status"}, 3, "ZELKService is not registered", false},
        {{"install"}, 0, "ZELKService registered", true},
        {{"status"}, 0, "ZELKService is registered", true},
        {{"install"}, 1, "already exists", true},
        // No running systemd behind a root: systemctl's own reason is shown.
        {{"start"}, 1, "cannot be used with --root", true},
        {{"stop"}, 1, "cannot be used with --root", true},
        {{"remove"}, 0, "ZELKService removed", false},
        {{"remove"}, 1, "does not exist", false},
        {{"restart"}, 2, "unknown command restart", false},
        {{"install", "remove"}, 2, "one command at a time", false},
        {{"--bogus", "status"}, 2, "unknown option --bogus", false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.args.join(' ').toStdString());
        const Outcome r = SvcCtl(kProgram, QStringList{"--home", home.path(), "--root", root.path()} + s.args);
        EXPECT_EQ(r.exitCode, s.exitCode) << r.out.toStdString() << r.err.toStdString();
        EXPECT_TRUE((r.out + r.err).contains(QLatin1String(s.text))) << r.out.toStdString() << r.err.toStdString();
        EXPECT_EQ(QFileInfo::exists(unit), s.registered);
        if (s.exitCode == 1) {
            EXPECT_TRUE(r.err.contains("zelksvcctl: ")) << "a failure belongs on stderr";
        }
        if (s.exitCode == 2) {
            EXPECT_TRUE(r.err.contains("Usage: zelksvcctl")) << "a usage error shows the usage";
        }
    }
}

TEST(SvcCtlCommandLine, StatusAlsoSaysTheStateAndInstallNamesTheUnit) {
    TempDir root, home;
    const QStringList at = {"--home", home.path(), "--root", root.path()};
    const Outcome install = SvcCtl(kProgram, at + QStringList{"install"});
    ASSERT_EQ(install.exitCode, 0) << install.err.toStdString();
    const std::string unit = ReadFile(root.file("etc/systemd/system/ZELKService.service"));
    EXPECT_NE(unit.find("Description=DADAzuzev\n"), std::string::npos) << unit;
    const std::string exec =
        "ExecStart=\"" + QFileInfo(ZELK_RUNTIME_DIR "/dorvek").absoluteFilePath().toStdString() + "\" --service --home \"" +
        home.str() + "\"\n";
    EXPECT_NE(unit.find(exec), std::string::npos) << unit;
    EXPECT_TRUE(install.out.contains(root.file("etc/systemd/system/ZELKService.service"))) << install.out.toStdString();

    const Outcome status = SvcCtl(kProgram, at + QStringList{"status"});
    EXPECT_EQ(status.exitCode, 0);
    // systemctl cannot tell the state below a root; its reason stands in for it.
    EXPECT_TRUE(status.out.contains("state: ")) << status.out.toStdString();
    EXPECT_TRUE(status.out.contains("is-active")) << status.out.toStdString();
}

// Usage errors and the help, which need no root at all.
TEST(SvcCtlCommandLine, UsageAndHelp) {
    TempDir scratch;
    struct Case {
        QStringList args;
        int exitCode;
        const char* text;
    } const cases[] = {
        {{"--help"}, 0, "Usage: zelksvcctl"},
        {{"--root"}, 2, "--root needs a folder"},
        {{"--home=", "status"}, 2, "--home needs a folder"},
        {{"--root", scratch.file("missing"), "status"}, 2, "is not a folder"},
        // Without a command the window is wanted, and there is no display to show it on.
        {{}, 2, "no display"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Outcome r = SvcCtl(kProgram, c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
        EXPECT_TRUE((r.out + r.err).contains(QLatin1String(c.text))) << r.out.toStdString() << r.err.toStdString();
        EXPECT_TRUE((r.out + r.err).contains("Usage: zelksvcctl")) << "the usage is missing";
    }
    EXPECT_FALSE(QFileInfo::exists(scratch.file("missing"))) << "a mistyped root was made";
}

// A manager copied away from dorvek registers nothing.
TEST(SvcCtlCommandLine, InstallWithoutDorvekBesideIt) {
    TempDir alone, root, home;
    const QString copy = alone.file("zelksvcctl");
    ASSERT_TRUE(QFile::copy(kProgram, copy));
    const Outcome r = SvcCtl(copy, {"--home", home.path(), "--root", root.path(), "install"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("dorvek was not found at " + alone.file("dorvek"))) << r.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(root.file("etc"))) << "something was written";
}

}  // namespace
