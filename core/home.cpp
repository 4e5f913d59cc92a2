/*
 * Works out the folders the program uses from the option, the executable's folder and a snapshot
 * of the environment. ResolveHome reads variables only through HomeEnvironment, so a caller can
 * pass made-up values; it does look on the disk for ZELK.INI, but creates nothing. The runtime and
 * shipped folders are filled in before the home is chosen, so they are present even when error is
 * set.
 */
#include "core/home.h"

#include <QDir>
#include <QFileInfo>

#include <unistd.h>

namespace zelk {

namespace {

// Makes the path absolute and ends it in exactly one "/": "/opt/x/../y" becomes "/opt/y/", while
// the root stays "/".
QString Slash(const QString& dir) {
    const QString clean = QDir::cleanPath(QDir(dir).absolutePath());
    return clean.endsWith(QLatin1Char('/')) ? clean : clean + QLatin1Char('/');
}

bool HoldsSettings(const QString& dir) { return QFileInfo::exists(Slash(dir) + QStringLiteral("ZELK.INI")); }

// The override beats even root's fixed folder; the last fallback carries the uid so that users get
// separate folders.
QString RuntimeDir(const HomeEnvironment& env) {
    if (!env.runtimeOverride.isEmpty()) return QDir::cleanPath(env.runtimeOverride);
    if (env.uid == 0) return QStringLiteral("/run/dorvek");
    if (!env.xdgRuntimeDir.isEmpty()) return QDir::cleanPath(env.xdgRuntimeDir) + QStringLiteral("/dorvek");
    return QStringLiteral("/tmp/dorvek-%1").arg(env.uid);
}

}  // namespace

HomeEnvironment HomeEnvironment::FromProcess() {
    HomeEnvironment env;
    env.dorvekHome = qEnvironmentVariable("DORVEK_HOME");
    env.xdgConfigHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    env.userHome = qEnvironmentVariable("HOME");
    env.xdgRuntimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    env.runtimeOverride = qEnvironmentVariable("DORVEK_RUNTIME_DIR");
    env.uid = geteuid();
    return env;
}

HomeLayout ResolveHome(const QString& optionHome, const QString& exeDir, const HomeEnvironment& env) {
    HomeLayout l;
    l.runtime = RuntimeDir(env);
    const QString installedData = Slash(exeDir + QStringLiteral("/../share/dorvek"));
    // A folder of our own beside the program wins; else the installed data folder.
    const QString shipped = HoldsSettings(exeDir) || !HoldsSettings(installedData) ? Slash(exeDir) : installedData;
    l.shipped = shipped;
    // A home named by the user is taken without checking that it holds ZELK.INI.
    if (!optionHome.isEmpty()) {
        l.home = Slash(optionHome);
        l.origin = QStringLiteral("--home");
    } else if (!env.dorvekHome.isEmpty()) {
        l.home = Slash(env.dorvekHome);
        l.origin = QStringLiteral("DORVEK_HOME");
    } else if (HoldsSettings(exeDir)) {
        l.home = Slash(exeDir);
        l.origin = QStringLiteral("program folder");
    } else if (!HoldsSettings(installedData)) {
        // Reached when neither folder holds ZELK.INI; home and origin stay empty.
        l.error = QStringLiteral("No ZELK.INI next to the program (%1) nor in %2: give the home with --home DIR")
                      .arg(QDir::cleanPath(exeDir), QDir::cleanPath(installedData));
    } else if (env.uid == 0) {
        l.home = QStringLiteral("/etc/dorvek/");
        l.origin = QStringLiteral("installed (system)");
    } else {
        QString config = env.xdgConfigHome;
        // A relative XDG_CONFIG_HOME is invalid and to be ignored.
        if (config.isEmpty() || QDir::isRelativePath(config)) config = env.userHome + QStringLiteral("/.config");
        // config alone can't show this case: with HOME empty it already reads "/.config", which is
        // not empty.
        if (env.userHome.isEmpty() && (env.xdgConfigHome.isEmpty() || QDir::isRelativePath(env.xdgConfigHome))) {
            l.error = QStringLiteral("Neither HOME nor XDG_CONFIG_HOME is set: give the home with --home DIR");
            return l;
        }
        l.home = Slash(config + QStringLiteral("/dorvek"));
        l.origin = QStringLiteral("installed (user)");
        // /dev is root's: a user's ports go where the user may make links.
        l.userPorts = l.runtime;
    }
    return l;
}

}  // namespace zelk
