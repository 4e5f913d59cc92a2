// dorvek: maps connections to serial-device servers onto local virtual serial ports.

#include "core/cmdline.h"
#include "core/fdlimit.h"
#include "core/globals.h"
#include "core/signalwatch.h"
#include "core/msgtext.h"
#include "core/startup.h"
#include "mapping/maincore.h"
#include "sync/linesyncimpl.h"
#include "transport/extlib.h"

#include <QCoreApplication>
#include <cstdio>
#include <memory>

using namespace zelk;

namespace {

// Set by SIGINT/SIGTERM; a request that comes before the event loop runs (while the start
// processes events) must still end the run.
bool gStopRequested = false;

void Say(const QString& text) {
    std::fprintf(stderr, "dorvek: %s\n", qPrintable(text));
    std::fflush(stderr);
}

void PrintSummary() {
    QString mode;
    RunModeToText(GRunMode, mode);
    std::fprintf(stderr, "dorvek %s: home %s, run mode %s, network timeout %d ms, %s\n",
                 PROJECT_VERSION, qPrintable(GAppPath), qPrintable(mode), GGlobalSet.Networktimeout,
                 GGlobalSet.boot_initvsp ? "building mappings at start" : "not building mappings at start");
}

// The run without windows: everything the desktop run does except showing windows. Builds
// all mappings, relays until SIGINT or SIGTERM, then releases them like the window's close.
int RunHeadless(QCoreApplication& app) {
    auto core = std::make_unique<TMainCore>();
    if (!core->CurrBuildIntf()) {
        QString mode;
        RunModeToText(GRunMode, mode);
        Say(QStringLiteral("run mode %1 has no mappings to run").arg(mode));
        core.reset();
        FreeGlobalConfig();
        return 2;
    }
    core->SetEchoEvents(true);
    core->InitIntf();
    Say(QStringLiteral("%1 mapping(s) listed; running until SIGINT or SIGTERM")
            .arg(core->CurrBuildIntf()->ListView()->Count()));
    if (!gStopRequested) app.exec();

    // A port an application still holds open is reported; the rest is released, and what is
    // left goes with the manager.
    core->ReleaseForExit();
    core->CloseCleanup();
    core.reset();
    FreeGlobalConfig();
    Say(QStringLiteral("stopped"));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Each mapping holds a few descriptors; the common soft limit would stop near 200 ports.
    RaiseOpenFileLimit();
    QCoreApplication app(argc, argv);
    // Watch the stop signals from the start: a request that comes during the start or the
    // build is served as soon as the program runs.
    SignalWatcher watcher;
    QObject::connect(&watcher, &SignalWatcher::terminateRequested, &app, [&app](int signo) {
        Say(QStringLiteral("signal %1, stopping").arg(signo));
        gStopRequested = true;
        app.quit();
    });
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
        Say(cmd.error);
        return 2;
    }
    QString error;
    if (!PrepareHome(cmd.home, QCoreApplication::applicationDirPath(), &error)) {
        Say(error);
        return 2;
    }
    StartupHooks hooks;  // no windows: nothing can be asked
    InstallLineSync(hooks);
    extlib::SetReport(Say);
    hooks.loadExtension = [](const QString& folder, const QString& name) {
        QString why;
        const bool ok = extlib::Load(folder, name, &why);
        Say(ok ? FormatMsg(GetMsgText(QStringLiteral("msg_HaveExtdll")), {name}) : why);
        return ok;
    };
    hooks.freeExtension = [] { extlib::Unload(); };
    const StartResult r = LoadGlobalConfig(hooks, &error);
    if (r != StartResult::Ok) {
        Say(error);
        FreeGlobalConfig();
        return 2;
    }
    PrintSummary();
    if (cmd.headless) return RunHeadless(app);

    if (cmd.install || cmd.uninstall || IsServiceInstalled()) {
        Say(QStringLiteral("the service run is not available yet; use --headless"));
    } else {
        Say(QStringLiteral("the desktop window is not available yet; use --headless"));
    }
    FreeGlobalConfig();
    return 2;
}
