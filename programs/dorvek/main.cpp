// dorvek: maps connections to serial-device servers onto local virtual serial ports.

#include "core/cmdline.h"
#include "core/globals.h"
#include "core/signalwatch.h"
#include "core/startup.h"

#include <QCoreApplication>
#include <cstdio>

using namespace zelk;

namespace {

void PrintSummary() {
    QString mode;
    RunModeToText(GRunMode, mode);
    std::fprintf(stderr, "dorvek %s: home %s, run mode %s, network timeout %d ms, %s\n",
                 PROJECT_VERSION, qPrintable(GAppPath), qPrintable(mode), GGlobalSet.Networktimeout,
                 GGlobalSet.boot_initvsp ? "building mappings at start" : "not building mappings at start");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const CommandLine cmd = ParseCommandLine(app.arguments().mid(1));
    if (cmd.help) {
        std::fputs(qPrintable(CommandLineHelp()), stdout);
        return 0;
    }
    if (cmd.version) {
        std::printf("dorvek %s\n", PROJECT_VERSION);
        return 0;
    }
    if (!cmd.error.isEmpty()) {
        std::fprintf(stderr, "dorvek: %s\n", qPrintable(cmd.error));
        return 2;
    }
    QString error;
    if (!PrepareHome(cmd.home, QCoreApplication::applicationDirPath(), &error)) {
        std::fprintf(stderr, "dorvek: %s\n", qPrintable(error));
        return 2;
    }
    StartupHooks hooks;  // no windows yet: nothing can be asked
    const StartResult r = LoadGlobalConfig(hooks, &error);
    if (r != StartResult::Ok) {
        std::fprintf(stderr, "dorvek: %s\n", qPrintable(error));
        FreeGlobalConfig();
        return 2;
    }
    PrintSummary();
    if (!cmd.headless) {
        std::fprintf(stderr, "dorvek: the desktop window is not available yet; use --headless\n");
        FreeGlobalConfig();
        return 2;
    }
    SignalWatcher watcher;
    QObject::connect(&watcher, &SignalWatcher::terminateRequested, &app, [&] { app.quit(); });
    const int rc = app.exec();
    FreeGlobalConfig();
    return rc;
}
