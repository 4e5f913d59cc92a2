/*
 * Turns the argument list into a CommandLine in one pass and supplies the usage text.
 * ParseCommandLine tries the exact, case-sensitive options first and hands what is left to
 * IsSwitch, which accepts the one-character-prefix switches in any letter case. It acts on nothing
 * itself: a folder option without its folder is reported through the error field, and when several
 * are found the last message stays.
 */
#include "core/cmdline.h"

namespace zelk {

namespace {

// Matches `word` with one leading character of `prefixes`, ignoring case.
bool IsSwitch(const QString& arg, const QString& word, const QString& prefixes) {
    // The length test comes first, so at(0) is reached only when there is a character to look at.
    // "/install" fits INSTALL: 8 characters against 7 + 1, then "install" is compared without
    // case.
    return arg.size() == word.size() + 1 && prefixes.contains(arg.at(0)) &&
           arg.mid(1).compare(word, Qt::CaseInsensitive) == 0;
}

}  // namespace

CommandLine ParseCommandLine(const QStringList& args) {
    CommandLine c;
    // The wider set feeds install and uninstall, the narrower one the service fields and silent:
    // "\INSTALL" sets install alone, while "-INSTALL" sets both install and serviceInstall.
    const QString any = QStringLiteral("-/\\");
    const QString svc = QStringLiteral("-/");
    // Tells an empty --home from an absent one; only the former is an error.
    bool homeGiven = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--headless")) c.headless = true;
        else if (a == QLatin1String("--help") || a == QLatin1String("-h")) c.help = true;
        else if (a == QLatin1String("--version")) c.version = true;
        else if (a == QLatin1String("--service")) c.service = true;
        else if (a == QLatin1String("--json")) c.json = true;
        else if (i == 0 && (a == QLatin1String("status") || a == QLatin1String("list"))) c.command = a;
        else if (a == QLatin1String("--root")) {
            // Takes the next argument as the folder and steps i past it, so the folder is not
            // parsed as an option.
            if (i + 1 < args.size() && !args[i + 1].isEmpty()) c.root = args[++i];
            else c.error = QStringLiteral("--root needs a folder");
        } else if (a.startsWith(QLatin1String("--root="))) {
            // The prefix "--root=" is 7 characters long, so "--root=/mnt" leaves "/mnt".
            c.root = a.mid(7);
            if (c.root.isEmpty()) c.error = QStringLiteral("--root needs a folder");
        } else if (a == QLatin1String("--home")) {
            homeGiven = true;
            if (i + 1 < args.size()) c.home = args[++i];
            else c.error = QStringLiteral("--home needs a folder");
        } else if (a.startsWith(QLatin1String("--home="))) {
            homeGiven = true;
            c.home = a.mid(7);
        } else {
            // Independent tests rather than an else chain, because one argument may set two
            // fields.
            if (IsSwitch(a, QStringLiteral("INSTALL"), any)) c.install = true;
            if (IsSwitch(a, QStringLiteral("UNINSTALL"), any)) c.uninstall = true;
            if (IsSwitch(a, QStringLiteral("INSTALL"), svc)) c.serviceInstall = true;
            if (IsSwitch(a, QStringLiteral("UNINSTALL"), svc)) c.serviceUninstall = true;
            if (IsSwitch(a, QStringLiteral("SILENT"), svc)) c.silent = true;
            // Anything else is ignored.
        }
    }
    // An empty folder ("--home=", "--home ''") would quietly mean the program's folder.
    if (c.home.isEmpty() && homeGiven)
        c.error = QStringLiteral("--home needs a folder");
    return c;
}

QString CommandLineHelp() {
    return QStringLiteral(
        "Usage: dorvek [options] [-INSTALL|-UNINSTALL] [-SILENT]\n"
        "       dorvek status [--json] [--home DIR]   the running program's mappings\n"
        "       dorvek list [--home DIR]              the mappings of the settings file\n"
        "Maps connections to serial-device servers onto local virtual serial ports.\n\n"
        "  --home DIR   folder with ZELK.INI (default: DORVEK_HOME, else the program's folder when it\n"
        "               holds ZELK.INI, else /etc/dorvek for root and ~/.config/dorvek for a user)\n"
        "  --headless   run without windows until SIGINT or SIGTERM\n"
        "  --service    the service run (started by systemd through ZELKService.service)\n"
        "  --root DIR   the folder standing for / when registering the service (systemctl --root)\n"
        "  --version    print the version and exit\n"
        "  --help       print this help and exit\n"
        "  -INSTALL, -UNINSTALL  register or remove the ZELKService service (also /INSTALL, /UNINSTALL)\n"
        "  -SILENT      no confirmation when registering or removing the service\n"
        "Registering writes /etc/systemd/system/ZELKService.service (root only) and enables it.\n");
}

}  // namespace zelk
