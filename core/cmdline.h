#pragma once
// Command line of dorvek: the service switches plus the Linux options.

#include <QString>
#include <QStringList>

namespace zelk {

struct CommandLine {
    bool install = false;     // INSTALL with "-", "/" or "\" in any case: takes the service path
    bool uninstall = false;
    bool silent = false;      // SILENT with "-" or "/"
    // The service run itself accepts INSTALL/UNINSTALL only with "-" or "/".
    bool serviceInstall = false;
    bool serviceUninstall = false;
    bool headless = false;
    bool service = false;     // --service: the run systemd starts (the unit's ExecStart)
    bool help = false;
    bool version = false;
    QString home;             // --home DIR; empty = the executable's folder
    QString command;          // "status" or "list": ask, do not run
    bool json = false;        // --json: status as a JSON document
    QString root;             // --root DIR: where the service unit lives (systemctl --root); empty = the system
    QString error;            // a Linux option that is malformed (e.g. --home without a folder)
};

CommandLine ParseCommandLine(const QStringList& args);  // args without the program name

QString CommandLineHelp();

}  // namespace zelk
