/*
 * Covers the command line and the steps that bring up the global configuration. Parsing takes a
 * list of arguments and returns flags, folders and an error text. The start itself has a fixed
 * order: PrepareHome sets the home path and supplies a settings file, LoadGlobalConfig reads it
 * and settles the run mode, and FreeGlobalConfig undoes the load. Since the results live in
 * globals, the tests free the configuration after each load.
 */
#include "core/cmdline.h"
#include "core/globals.h"
#include "core/startup.h"
#include "testing/testsupport.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace zelk;
using zelk::testing::ReadFile;
using zelk::testing::TempDir;
using zelk::testing::WriteFile;

TEST(CommandLine, ServiceSwitches) {
    struct Case {
        QStringList args;
        // The plain and the svc flags are separate results: a backslash sets install but not
        // serviceInstall. Letter case does not matter, but the whole word must match, so -installx
        // sets nothing.
        bool install, uninstall, svcInstall, svcUninstall, silent;
    } cases[] = {
        {{"/install"}, true, false, true, false, false},
        {{"-INSTALL"}, true, false, true, false, false},
        {{"\\Install"}, true, false, false, false, false},
        {{"-uninstall", "/silent"}, false, true, false, true, true},
        {{"\\silent"}, false, false, false, false, false},
        {{"install", "--install", "-installx"}, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const CommandLine l = ParseCommandLine(c.args);
        EXPECT_EQ(l.install, c.install);
        EXPECT_EQ(l.uninstall, c.uninstall);
        EXPECT_EQ(l.serviceInstall, c.svcInstall);
        EXPECT_EQ(l.serviceUninstall, c.svcUninstall);
        EXPECT_EQ(l.silent, c.silent);
    }
}

TEST(CommandLine, LinuxOptions) {
    // The unknown last word is ignored without an error.
    CommandLine l = ParseCommandLine({"--headless", "--home", "/tmp/h", "whatever"});
    EXPECT_TRUE(l.headless);
    EXPECT_EQ(l.home, "/tmp/h");
    EXPECT_TRUE(l.error.isEmpty());
    EXPECT_EQ(ParseCommandLine({"--home=/x"}).home, "/x");
    // Both spellings are covered, with the folder missing or empty. One faulty use is enough:
    // "--home /x --home=" fails although the first folder was valid.
    for (const QStringList& args : {QStringList{"--home"}, QStringList{"--home="}, QStringList{"--home", ""},
                                    QStringList{"--home", "/x", "--home="}, QStringList{"--root"},
                                    QStringList{"--root="}, QStringList{"--root", ""}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        EXPECT_FALSE(ParseCommandLine(args).error.isEmpty()) << "an option without its folder is an error";
    }
    // The folder after --root begins with a slash like a switch, but is taken as the value. The
    // /install behind it is still recognized.
    l = ParseCommandLine({"--service", "--root", "/tmp/r", "/install"});
    EXPECT_TRUE(l.service);
    EXPECT_EQ(l.root, "/tmp/r");
    EXPECT_TRUE(l.serviceInstall);
    EXPECT_EQ(ParseCommandLine({"--root=/y"}).root, "/y");
    EXPECT_TRUE(ParseCommandLine({"--help"}).help);
    EXPECT_TRUE(ParseCommandLine({"--version"}).version);
}

TEST(Startup, HomeGetsShippedSettingsOnce) {
    TempDir shipped, home;
    WriteFile(shipped.file("ZELK.INI"), "[GlobalSet]\nRunMode=Client\n");
    QString err;
    ASSERT_TRUE(PrepareHome(home.path(), shipped.path(), &err)) << err.toStdString();
    // The global path ends in a slash, so file names can be appended to it directly.
    EXPECT_EQ(GAppPath, home.path() + "/");
    EXPECT_EQ(ReadFile(home.file("ZELK.INI")), "[GlobalSet]\nRunMode=Client\n");
    // Changed by hand to differ from the shipped file, so a second copy would be noticed.
    WriteFile(home.file("ZELK.INI"), "[GlobalSet]\nRunMode=Server\n");
    ASSERT_TRUE(PrepareHome(home.path(), shipped.path(), &err));
    EXPECT_EQ(ReadFile(home.file("ZELK.INI")), "[GlobalSet]\nRunMode=Server\n") << "a user's file is kept";
    // Without Language/ in the home, the shipped folder serves.
    EXPECT_EQ(LanguageDir(), shipped.path() + "/Language/");
}

TEST(Startup, RunModeDecidesOrFailsWithoutDialog) {
    struct Case {
        const char* stored;
        bool ok;
        TRunMode mode;
    } cases[] = {{"Client", true, rm_master}, {"UDP_BC", true, rm_udpb}, {"client", false, rm_none}, {"", false, rm_none}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        TempDir home;
        WriteFile(home.file("ZELK.INI"), std::string("[GlobalSet]\nRunMode=") + c.stored + "\n");
        QString err;
        ASSERT_TRUE(PrepareHome(home.path(), home.path(), &err));
        // Empty hooks mean nobody can be asked, so an unusable mode has to end in an error naming
        // both the key and the file.
        const StartResult r = LoadGlobalConfig({}, &err);
        EXPECT_EQ(r == StartResult::Ok, c.ok);
        EXPECT_EQ(GRunMode, c.mode);
        if (!c.ok) {
            EXPECT_TRUE(err.contains("RunMode")) << err.toStdString();
            EXPECT_TRUE(err.contains(home.file("ZELK.INI"))) << err.toStdString();
        } else {
            QString v;
            // The test wrote RunMode alone, so finding this key shows that a successful start
            // saved the defaults.
            EXPECT_TRUE(IniStore(home.file("ZELK.INI")).ReadString("GlobalSet", "Networktimeout", v));
        }
        // Also called after a failed load, and must leave the global pointer null in both cases.
        FreeGlobalConfig();
        EXPECT_EQ(GConfig, nullptr);
    }
}

TEST(Startup, ChosenRunModeIsUsed) {
    TempDir home;
    QString err;
    // Neither folder holds a settings file, yet preparing succeeds. The mode is then unset, which
    // is what makes the start ask.
    ASSERT_TRUE(PrepareHome(home.path(), home.path(), &err));
    StartupHooks hooks;
    int asked = 0;
    hooks.chooseRunMode = [&](TRunMode& m) {
        ++asked;
        // The choice goes back through the reference, and true tells the start to use it.
        m = rm_slave;
        return true;
    };
    EXPECT_EQ(LoadGlobalConfig(hooks, &err), StartResult::Ok);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(GRunMode, rm_slave);
    FreeGlobalConfig();
}
