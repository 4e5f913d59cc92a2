// Where the home is, for each way the program may be installed and started.

#include "core/home.h"
#include "core/startup.h"
#include "testing/testsupport.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace zelk;
using zelk::testing::TempDir;
using zelk::testing::WriteFile;

// Each row gives a start situation and the layout expected from it. The home and the shipped
// folder are found independently: with --home or DORVEK_HOME the shipped files still come from the
// folder of the program or from the installed prefix.
TEST(Home, ResolvedInTheOrderOptionEnvironmentProgramFolderInstalledLayout) {
    TempDir t;
    // A portable folder, an installed prefix, and a prefix whose data folder is missing.
    const QString portable = t.path() + "/portable", prefix = t.path() + "/usr", broken = t.path() + "/bare";
    // The bare prefix gets a bin folder but no share/dorvek, so a program started there finds no
    // ZELK.INI.
    for (const QString& d : {portable, prefix + "/bin", prefix + "/share/dorvek", broken + "/bin"}) QDir().mkpath(d);
    WriteFile(portable + "/ZELK.INI", "");
    WriteFile(prefix + "/share/dorvek/ZELK.INI", "");
    // The expected folders end in a slash even though the option and the variables are given
    // without one.
    const QString installedBin = prefix + "/bin", shipped = prefix + "/share/dorvek/";

    struct Case {
        const char* what;
        QString option, exeDir;
        HomeEnvironment env;
        QString home, shippedDir, ports, origin;  // home empty: an error is expected
    };
    HomeEnvironment user;
    user.uid = 1000;
    user.userHome = "/home/ann";
    user.xdgRuntimeDir = "/run/user/1000";
    HomeEnvironment userXdg = user;
    userXdg.xdgConfigHome = "/cfg";
    HomeEnvironment userRelXdg = user;
    userRelXdg.xdgConfigHome = "cfg";   // relative: to be ignored
    // Left at its defaults, this environment stands for root: the row that uses it expects the
    // system home under /etc.
    HomeEnvironment root;
    HomeEnvironment withEnv = user;
    withEnv.dorvekHome = "/srv/d";
    HomeEnvironment nowhere;
    // An ordinary user with neither HOME nor XDG_CONFIG_HOME leaves no place for a home, which
    // must end in an error.
    nowhere.uid = 1000;
    const Case cases[] = {
        {"--home wins", "/opt/h", installedBin, withEnv, "/opt/h/", shipped, "", "--home"},
        {"DORVEK_HOME next", "", installedBin, withEnv, "/srv/d/", shipped, "", "DORVEK_HOME"},
        {"portable folder", "", portable, user, portable + "/", portable + "/", "", "program folder"},
        {"portable beats DORVEK_HOME's shipped files", "", portable, withEnv, "/srv/d/", portable + "/", "", "DORVEK_HOME"},
        {"installed, root", "", installedBin, root, "/etc/dorvek/", shipped, "", "installed (system)"},
        {"installed, user", "", installedBin, user, "/home/ann/.config/dorvek/", shipped, "/run/user/1000/dorvek", "installed (user)"},
        {"installed, user with XDG_CONFIG_HOME", "", installedBin, userXdg, "/cfg/dorvek/", shipped, "/run/user/1000/dorvek", "installed (user)"},
        {"relative XDG_CONFIG_HOME ignored", "", installedBin, userRelXdg, "/home/ann/.config/dorvek/", shipped, "/run/user/1000/dorvek", "installed (user)"},
        {"installed, user without HOME", "", installedBin, nowhere, "", "", "", ""},
        {"no settings anywhere", "", broken + "/bin", user, "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HomeLayout l = ResolveHome(c.option, c.exeDir, c.env);
        if (c.home.isEmpty()) {
            // For a failed start only the presence of a reason is checked, not its wording or the
            // other fields.
            EXPECT_FALSE(l.error.isEmpty()) << l.home.toStdString();
            continue;
        }
        EXPECT_TRUE(l.error.isEmpty()) << l.error.toStdString();
        EXPECT_EQ(l.home, c.home);
        EXPECT_EQ(l.shipped, c.shippedDir);
        // A port folder is expected only for an installed program run by a user without a chosen
        // home; it stays empty in the other rows.
        EXPECT_EQ(l.userPorts, c.ports);
        EXPECT_EQ(l.origin, c.origin);
    }
}

TEST(Home, RuntimeFolderOfTheStatusSocket) {
    HomeEnvironment env;
    // The program folder does not exist here; the runtime folder is checked regardless of the rest
    // of the layout.
    EXPECT_EQ(ResolveHome("/h", "/nowhere", env).runtime, "/run/dorvek");
    env.uid = 1000;
    // The trailing slash must not lead to a doubled one in the result.
    env.xdgRuntimeDir = "/run/user/1000/";
    EXPECT_EQ(ResolveHome("/h", "/nowhere", env).runtime, "/run/user/1000/dorvek");
    env.xdgRuntimeDir.clear();
    // Without a runtime folder from the session the uid becomes part of the name, so that users do
    // not share one folder under /tmp.
    EXPECT_EQ(ResolveHome("/h", "/nowhere", env).runtime, "/tmp/dorvek-1000");
    // The override wins and is taken as it is, with no dorvek part added and its trailing slash
    // dropped.
    env.runtimeOverride = "/tmp/x/";
    EXPECT_EQ(ResolveHome("/h", "/nowhere", env).runtime, "/tmp/x");
}

TEST(Home, AUsersNewHomeGetsItsPortFolderAnExistingOneIsLeftAsItIs) {
    TempDir shipped, fresh, existing;
    WriteFile(shipped.file("ZELK.INI"), "; shipped\n[GlobalSet]\nRunMode=Client\n");
    WriteFile(existing.file("ZELK.INI"), "[GlobalSet]\nVSPDir=/dev\n");
    QString err;
    // The home folder itself does not exist yet, so this also covers its creation. The copy keeps
    // the shipped comment and gains VSPDir as the last line of GlobalSet.
    ASSERT_TRUE(PrepareHome(fresh.path() + "/dorvek", shipped.path(), &err, "/run/user/1000/dorvek")) << err.toStdString();
    EXPECT_EQ(zelk::testing::ReadFile(fresh.file("dorvek/ZELK.INI")),
              "; shipped\n[GlobalSet]\nRunMode=Client\nVSPDir=/run/user/1000/dorvek\n");
    // The same port folder is offered again, but the file already has its own VSPDir and must stay
    // byte for byte the same.
    ASSERT_TRUE(PrepareHome(existing.path(), shipped.path(), &err, "/run/user/1000/dorvek"));
    EXPECT_EQ(zelk::testing::ReadFile(existing.file("ZELK.INI")), "[GlobalSet]\nVSPDir=/dev\n");
}
