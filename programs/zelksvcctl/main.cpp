// zelksvcctl: registers, starts, stops and removes the service ZELKService, in a window or,
// given a command, on the command line.

#include "core/msgbox.h"
#include "core/home.h"
#include "core/startup.h"
#include "lang/qttranslation.h"
#include "svcmanager/managerstartup.h"
#include "svcmanager/svcctlcli.h"
#include "svcmanager/zelkservicemanw.h"
#include "ui/display.h"
#include "ui/msgboxsink.h"

#include <QApplication>
#include <QCoreApplication>
#include <cstdio>
#include <memory>

using namespace zelk;

namespace {

// Messages go to stderr, which leaves stdout to the usage text that was asked for.
void Say(const QString& text) {
    std::fprintf(stderr, "zelksvcctl: %s\n", qPrintable(text));
    std::fflush(stderr);
}

// The steps build on each other: the application object must exist before applicationDirPath is
// asked for, and the home is resolved and prepared before the configuration is loaded from it.
int RunWindow(int argc, char** argv, const SvcCtlArgs& args) {
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zelksvcctl"));
    QString error;
    const HomeLayout home = ResolveHome(args.home, QCoreApplication::applicationDirPath(), HomeEnvironment::FromProcess());
    if (!home.error.isEmpty()) {
        Say(home.error);
        return kSvcCtlUsage;
    }
    if (!PrepareHome(home.home, home.shipped, &error, home.userPorts)) {
        Say(error);
        return kSvcCtlUsage;
    }
    // Set before loading, so that the error box on the failure path below already has its sink.
    SetMsgBoxSink(std::make_shared<TMsgBoxSink>());
    if (LoadGlobalConfig(ManagerStartupHooks(Say), &error) != StartResult::Ok) {
        Say(error);
        ShowErrorMsg(error);
        FreeGlobalConfig();
        return kSvcCtlFailed;
    }
    InstallQtTranslation();
    int rc = 0;
    {
        // The inner block destroys the window before the message sink is removed and the
        // configuration freed.
        TZELKServiceManW window(args.root, QCoreApplication::applicationDirPath());
        window.show();
        rc = app.exec();
    }
    SetMsgBoxSink(nullptr);
    FreeGlobalConfig();
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    QStringList words;
    // The words are parsed before any Qt application object exists, because the command decides
    // which kind is created.
    for (int i = 1; i < argc; ++i) words << QString::fromLocal8Bit(argv[i]);
    const SvcCtlArgs args = ParseSvcCtlArgs(words);
    if (args.help) {
        std::fputs(qPrintable(SvcCtlUsage()), stdout);
        return kSvcCtlOk;
    }
    if (!args.error.isEmpty()) {
        Say(args.error);
        std::fputs(qPrintable(SvcCtlUsage()), stderr);
        return kSvcCtlUsage;
    }
    if (!args.command.isEmpty()) {
        // A core application needs no display, so commands also work on a machine without one.
        QCoreApplication app(argc, argv);
        return RunSvcCtlCommand(args, QCoreApplication::applicationDirPath());
    }
    // Held while the window runs: see Release().
    const DisplayCheck display;
    // QApplication ends the process itself when it cannot reach a display, so checking first
    // allows a readable message and a proper exit code.
    if (!display.Ok()) {
        Say(QStringLiteral("no display (%1), so the window cannot be shown; give a command instead").arg(display.Why()));
        std::fputs(qPrintable(SvcCtlUsage()), stderr);
        return kSvcCtlUsage;
    }
    return RunWindow(argc, argv, args);
}
