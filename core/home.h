#pragma once
// Where the program's home is (the folder of ZELK.INI), where the shipped settings and
// language files are, and the runtime folder of the status socket.
//
// In this order: --home DIR; DORVEK_HOME; the executable's folder when it holds ZELK.INI
// (a portable folder, the build tree); otherwise the installed layout: shipped files in
// <exe>/../share/dorvek, settings in /etc/dorvek for root and in $XDG_CONFIG_HOME/dorvek
// for a user, whose ports then go to the runtime folder instead of /dev.

#include <QString>

namespace zelk {

struct HomeEnvironment {
    QString dorvekHome;      // DORVEK_HOME
    QString xdgConfigHome;   // XDG_CONFIG_HOME
    QString userHome;        // HOME
    QString xdgRuntimeDir;   // XDG_RUNTIME_DIR
    QString runtimeOverride; // DORVEK_RUNTIME_DIR
    unsigned uid = 0;

    static HomeEnvironment FromProcess();
};

struct HomeLayout {
    QString home;        // absolute, ending in "/"
    QString shipped;     // folder of the shipped ZELK.INI and Language/, ending in "/"
    QString runtime;     // folder of the status socket (no trailing "/")
    QString userPorts;   // for a new user home of the installed layout: its VSPDir; else empty
    QString origin;      // "--home", "DORVEK_HOME", "program folder", "installed (system)", "installed (user)"
    QString error;       // nothing usable was found

    // Named by the user (--home or DORVEK_HOME) rather than found.
    bool Given() const { return origin == QLatin1String("--home") || origin == QLatin1String("DORVEK_HOME"); }
};

HomeLayout ResolveHome(const QString& optionHome, const QString& exeDir, const HomeEnvironment& env);

}  // namespace zelk
