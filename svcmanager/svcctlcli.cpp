/*
 * Turns the words of the command line into SvcCtlArgs and runs one service command from them.
 * ParseSvcCtlArgs keeps the first mistake in `error` and prints nothing. RunSvcCtlCommand looks at
 * neither `error` nor `help`, so its caller deals with both first. It settles the home, makes a
 * TServiceRegistry for the chosen root and goes into the branch of the command, which prints its
 * result and returns the exit code.
 */
#include "svcmanager/svcctlcli.h"

#include "core/home.h"

#include "core/globals.h"
#include "core/startup.h"
#include "service/serviceregistry.h"
#include "svcmanager/serviceactions.h"

#include <QFileInfo>
#include <cstdio>

namespace zelk {

namespace {

// The words the parser accepts. A new one also needs a branch in RunSvcCtlCommand, or it ends
// there as an unknown command, and a line in SvcCtlUsage.
const QStringList kCommands = {QStringLiteral("status"), QStringLiteral("install"), QStringLiteral("start"),
                               QStringLiteral("stop"), QStringLiteral("remove")};

// Flushed at once, since stdout into a pipe is buffered and its lines could otherwise come out
// after later ones on stderr.
void Out(const QString& text) {
    std::fprintf(stdout, "%s\n", qPrintable(text));
    std::fflush(stdout);
}

void Err(const QString& text) {
    std::fprintf(stderr, "zelksvcctl: %s\n", qPrintable(text));
    std::fflush(stderr);
}

// "--name DIR" or "--name=DIR" at `i` (moved past the value); false when `arg` is another word.
bool TakeFolder(const QStringList& args, int& i, const QString& name, QString& value, QString& error) {
    const QString& arg = args[i];
    if (arg == name) {
        // The step past the value keeps the parser's loop from reading the folder as a command:
        // after "--root /x status" it goes on at "status". When the option is the last word and no
        // value was set before, the empty check below reports it.
        if (i + 1 < args.size()) value = args[++i];
    } else if (arg.startsWith(name + QLatin1Char('='))) {
        // The 1 skips the equals sign: "--home=/srv" is cut after 7 characters and leaves "/srv",
        // while "--home=" leaves nothing and becomes an error.
        value = arg.mid(name.size() + 1);
    } else {
        return false;
    }
    // An empty folder would quietly mean the default one.
    if (value.isEmpty()) error = QStringLiteral("%1 needs a folder").arg(name);
    // True even with `error` set: the word was this option, and the caller's loop ends on the
    // error.
    return true;
}

// Prints the reason and hands back the exit code, so a branch can fail in one return statement.
int Fail(const QString& what, const QString& why) {
    Err(QStringLiteral("%1: %2").arg(what, why));
    return kSvcCtlFailed;
}

}  // namespace

// The loop ends at the first error, so "--bogus status" never gets to "status". Options are tried
// before commands, and a second command is refused: "install remove" stores "install", then fails
// on "remove". No words at all leave `command` empty without an error, which means the window.
SvcCtlArgs ParseSvcCtlArgs(const QStringList& args) {
    SvcCtlArgs a;
    for (int i = 0; i < args.size() && a.error.isEmpty(); ++i) {
        const QString& arg = args[i];
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) a.help = true;
        else if (TakeFolder(args, i, QStringLiteral("--home"), a.home, a.error)) continue;
        else if (TakeFolder(args, i, QStringLiteral("--root"), a.root, a.error)) continue;
        else if (arg.startsWith(QLatin1Char('-'))) a.error = QStringLiteral("unknown option %1").arg(arg);
        else if (!kCommands.contains(arg)) a.error = QStringLiteral("unknown command %1").arg(arg);
        else if (!a.command.isEmpty()) a.error = QStringLiteral("one command at a time (%1 and %2)").arg(a.command, arg);
        else a.command = arg;
    }
    // A mistyped root would otherwise get a fresh unit tree of its own.
    if (a.error.isEmpty() && !a.root.isEmpty() && !QFileInfo(a.root).isDir())
        a.error = QStringLiteral("the unit root %1 is not a folder").arg(a.root);
    return a;
}

// Written by hand: keep it in step with kCommands, the options in ParseSvcCtlArgs and the values
// of SvcCtlExit.
QString SvcCtlUsage() {
    return QStringLiteral(
        "Usage: zelksvcctl [--home DIR] [--root DIR] [status|install|start|stop|remove]\n"
        "Registers, starts, stops and removes the service ZELKService (the systemd unit\n"
        "ZELKService.service that runs dorvek). Without a command it opens its window.\n\n"
        "  status    say whether the service is registered and its state\n"
        "            (exit 0 registered, 3 not registered)\n"
        "  install   register dorvek from this program's folder as the service\n"
        "  start     start the service\n"
        "  stop      stop the service\n"
        "  remove    stop the service and remove it\n\n"
        "  --home DIR   folder with ZELK.INI the service runs on (default: as dorvek chooses it:\n"
        "               DORVEK_HOME, the program's folder when it holds ZELK.INI, else /etc/dorvek)\n"
        "  --root DIR   act on the units below DIR instead of the system's (systemctl --root);\n"
        "               registration works there, start and stop do not\n"
        "  --help       print this help and exit\n\n"
        "Exit codes: 0 done, 1 the operation failed, 2 usage error, 3 not registered (status).\n");
}

// A home that cannot be resolved or prepared ends every command with exit code 2, even `status`;
// an operation that fails gives 1.
int RunSvcCtlCommand(const SvcCtlArgs& args, const QString& programDir) {
    // Only the home is needed (the unit names it), so the settings are not loaded: a server
    // without a display cannot answer the language or run-mode questions of the start, and a
    // missing RunMode must not stop an administrator from managing the service.
    QString error;
    const HomeLayout home = ResolveHome(args.home, programDir, HomeEnvironment::FromProcess());
    if (!home.error.isEmpty()) {
        Err(home.error);
        return kSvcCtlUsage;
    }
    // A home named by hand that is not there is a typing error: a service on it could not start.
    if (args.command == QLatin1String("install") && home.Given() && !QFileInfo::exists(home.home)) {
        Err(QStringLiteral("cannot register ZELKService: the home %1 does not exist; nothing registered").arg(home.home));
        return kSvcCtlFailed;
    }
    // Comes before the branches because `install` reads GAppPath, both for the unit and for its
    // message.
    if (!PrepareHome(home.home, home.shipped, &error, home.userPorts)) {
        Err(error);
        return kSvcCtlUsage;
    }
    const TServiceRegistry registry(args.root);
    QString why;
    if (args.command == QLatin1String("status")) {
        // Asked once, so that the printed line and the exit code agree.
        const bool registered = registry.IsRegistered();
        Out(registered ? QStringLiteral("ZELKService is registered: %1").arg(registry.UnitPath())
                       : QStringLiteral("ZELKService is not registered (no unit %1)").arg(registry.UnitPath()));
        // Does not affect the exit code: below a unit root the state is systemctl's reason for not
        // telling it, yet a registered service still gives 0.
        Out(QStringLiteral("state: %1").arg(registry.ActiveState()));
        return registered ? kSvcCtlOk : kSvcCtlNotRegistered;
    }
    if (args.command == QLatin1String("install")) {
        const QString program = DorvekBeside(programDir);
        // Checked before Register, so a missing program leaves the units untouched.
        if (!QFileInfo::exists(program))
            return Fail(QStringLiteral("cannot register ZELKService"),
                        QStringLiteral("dorvek was not found at %1; nothing registered").arg(program));
        if (!registry.Register(ManagerServiceUnit(program), &why))
            return Fail(QStringLiteral("cannot register ZELKService"), why);
        Out(QStringLiteral("ZELKService registered: %1 runs %2 on %3").arg(registry.UnitPath(), program, GAppPath));
        return kSvcCtlOk;
    }
    if (args.command == QLatin1String("start")) {
        if (!registry.Start(&why)) return Fail(QStringLiteral("cannot start ZELKService"), why);
        Out(QStringLiteral("ZELKService started"));
        return kSvcCtlOk;
    }
    if (args.command == QLatin1String("stop")) {
        // Here a failed stop is the result, unlike in `remove`, which goes on after it.
        if (!registry.Stop(&why)) return Fail(QStringLiteral("cannot stop ZELKService"), why);
        Out(QStringLiteral("ZELKService stopped"));
        return kSvcCtlOk;
    }
    if (args.command == QLatin1String("remove")) {
        if (!StopAndRemoveService(registry, &why)) return Fail(QStringLiteral("cannot remove ZELKService"), why);
        Out(QStringLiteral("ZELKService removed: %1").arg(registry.UnitPath()));
        return kSvcCtlOk;
    }
    // Reached when `command` is empty or did not come through the parser.
    Err(QStringLiteral("unknown command %1").arg(args.command));
    return kSvcCtlUsage;
}

}  // namespace zelk
