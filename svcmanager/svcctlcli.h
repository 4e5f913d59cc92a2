#pragma once
// The manager's command line, for servers without a display:
//   zelksvcctl [--home DIR] [--root DIR] status|install|start|stop|remove
// Exit codes: 0 done; 1 the operation failed (the system's reason is printed); 2 usage error;
// 3 (status) the service is not registered.

#include <QString>
#include <QStringList>

namespace zelk {

struct SvcCtlArgs {
    QString home;      // --home DIR; empty = the program's folder
    QString root;      // --root DIR; empty = the system's units
    QString command;   // empty = the window
    bool help = false;
    QString error;     // a usage error
};

enum SvcCtlExit { kSvcCtlOk = 0, kSvcCtlFailed = 1, kSvcCtlUsage = 2, kSvcCtlNotRegistered = 3 };

SvcCtlArgs ParseSvcCtlArgs(const QStringList& args);  // args without the program name
QString SvcCtlUsage();

// Runs `args.command` with dorvek expected in `programDir`; messages go to stdout and stderr.
int RunSvcCtlCommand(const SvcCtlArgs& args, const QString& programDir);

}  // namespace zelk
