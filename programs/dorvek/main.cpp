// dorvek: maps connections to serial-device servers onto local virtual serial ports.

#include "core/cmdline.h"
#include "core/fdlimit.h"
#include "core/globals.h"
#include "core/home.h"
#include "core/signalwatch.h"
#include "core/msgbox.h"
#include "core/msgtext.h"
#include "core/startup.h"
#include "discovery/musterw.h"
#include "mapping/maincore.h"
#include "service/notifier.h"
#include "service/servicecommands.h"
#include "status/statusreport.h"
#include "status/statussocket.h"
#include "sync/linesyncimpl.h"
#include "transport/extlib.h"
#include "lang/languagechooser.h"
#include "lang/qttranslation.h"
#include "ui/display.h"
#include "ui/msgboxsink.h"
#include "ui/runmodedialogs.h"
#include "ui/zelkw.h"
#include "vsport/vsport.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLockFile>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <utility>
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

HomeLayout gLayout;
// The discovery window of a desktop run, made by the start and freed with the global state.
Tmusterw* gMuster = nullptr;

// The status socket of this run, sampled every second for the rates.
class StatusService {
public:
    explicit StatusService(TMainCore& core) : report_(core), server_([this] { return Answer(); }) {
        QString why;
        const QString path = StatusSocketPath(gLayout.runtime, GAppPath);
        if (!server_.Start(path, &why)) {
            Say(QStringLiteral("no status socket: %1").arg(why));
            return;
        }
        report_.Sample();
        QObject::connect(&sampler_, &QTimer::timeout, [this] { report_.Sample(); });
        sampler_.start(1000);
    }

private:
    QByteArray Answer() { return QJsonDocument(report_.Report()).toJson(QJsonDocument::Compact) + '\n'; }

    TStatusReport report_;
    TStatusServer server_;
    QTimer sampler_;
};

// dorvek status [--json]: 0 with the report, 3 when no program runs on the home, 1 otherwise.
int AskStatus(bool json) {
    QByteArray reply;
    QString why;
    if (!RequestStatus(StatusSocketPath(gLayout.runtime, gLayout.home), reply, &why)) {
        Say(why);
        return why.contains(QLatin1String("not running")) ? 3 : 1;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(reply);
    if (!doc.isObject() || doc.object().contains(QLatin1String("error"))) {
        Say(doc.isObject() ? doc.object().value(QLatin1String("error")).toString() : QStringLiteral("no readable answer"));
        return 1;
    }
    std::fputs(json ? reply.constData() : qPrintable(FormatStatusText(doc.object())), stdout);
    return 0;
}

// dorvek list: the mappings of the settings file by its run mode, without making any port.
int ListMappings() {
    if (!QFileInfo::exists(gLayout.home + QStringLiteral("ZELK.INI"))) {
        Say(QStringLiteral("no settings file %1ZELK.INI").arg(gLayout.home));
        return 1;
    }
    GAppPath = gLayout.home;
    GShippedPath = gLayout.shipped;
    QString error;
    if (LoadGlobalConfig(StartupHooks{}, &error) != StartResult::Ok) {
        Say(error);
        FreeGlobalConfig();
        return 1;
    }
    QString mode;
    RunModeToText(GRunMode, mode);
    std::printf("%s (run mode %s)\n", qPrintable(SettingsFilePath()), qPrintable(mode));
    std::unique_ptr<TBaseBuildIntf_LV> intf(CreateBuildIntf(GRunMode, nullptr));
    TVSPList list;
    if (intf) {
        intf->SetGConfig_ini(GConfig);
        intf->ReadVSPList(list);
    }
    for (const TVSPListEntry& e : list) {
        if (!e.Info) {
            std::printf("  line %d not used: %s: %s\n", e.SectionLine, qPrintable(e.Raw), qPrintable(e.Why));
            continue;
        }
        const TVSPInfo& i = e.Info->VSPInfo;
        std::printf("  %s  %s:%d  %s%s\n", qPrintable(i.SerialName), qPrintable(i.IPAddr), i.Port,
                    i.BootActive ? "active" : "inactive", i.Note.isEmpty() ? "" : qPrintable(QStringLiteral("  ") + i.Note));
    }
    if (list.empty()) std::printf("  no mappings\n");
    intf.reset();
    FreeGlobalConfig();
    return 0;
}

// "N mapping(s), M open", for systemd's status line.
QString RunningStatus(TMainCore& core) {
    TVSPListModel* list = core.CurrBuildIntf() ? core.CurrBuildIntf()->ListView() : nullptr;
    int mappings = 0, open = 0, missing = 0;
    for (int i = 0; list && i < list->Count(); ++i) {
        ++mappings;
        TBaseMainTransClass* trans = list->Item(i)->Data();
        if (!trans || !trans->LiveInfo().Created) ++missing;
        else if (trans->Port() && trans->Port()->PortOpened()) ++open;
    }
    QString text = QStringLiteral("%1 mapping(s), %2 port(s) open").arg(mappings).arg(open);
    if (missing) text += QStringLiteral(", %1 without a port (see the journal)").arg(missing);
    return text;
}

// The run without windows: everything the desktop run does except showing windows. Builds
// all mappings, relays until SIGINT or SIGTERM, then releases them like the window's close.
// The service run is the same, telling systemd when it is ready and when it stops.
int RunHeadless(QCoreApplication& app, bool service) {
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
    StatusService status(*core);
    Say(QStringLiteral("%1 mapping(s) listed; running until SIGINT or SIGTERM")
            .arg(core->CurrBuildIntf()->ListView()->Count()));
    std::unique_ptr<TServiceNotifier> notifier;
    if (service) {
        TMainCore* running = core.get();
        notifier = std::make_unique<TServiceNotifier>([running] { return RunningStatus(*running); });
        notifier->Ready();
    }
    if (!gStopRequested) app.exec();
    if (notifier) notifier->Stopping();

    // A port an application still holds open is reported; the rest is released, and what is
    // left goes with the manager.
    core->ReleaseForExit();
    core->CloseCleanup();
    core.reset();
    FreeGlobalConfig();
    Say(QStringLiteral("stopped"));
    return 0;
}

// The window of a desktop run while its loop runs. When the display goes away, Qt's X11
// connection ends the process with exit(1) from inside the loop: the ports are released on
// the way out all the same (with messages on stderr, as there is no screen left).
Tzelkw* gRunningWindow = nullptr;

void ReleaseOnUnexpectedExit() {
    Tzelkw* window = std::exchange(gRunningWindow, nullptr);
    if (!window) return;
    SetMsgBoxSink(nullptr);
    Say(QStringLiteral("the display went away; releasing the ports"));
    window->Core().ReleaseForExit();
    // The process ends here: a port a program still holds goes too, link and all, so the
    // name cannot lead to a terminal that is reused later.
    ClearSystemVirtualPorts();
    FreeGlobalConfig();
}

// The desktop run: the main window over the same core, until the window closes or a stop
// signal comes (which ends the run like the close, without the question).
int RunDesktop(QApplication& app) {
    auto window = std::make_unique<Tzelkw>();
    window->SetMusterWindow(gMuster);
    const bool started = window->InitIntf();  // a failure was shown already
    std::unique_ptr<StatusService> status;
    if (started) status = std::make_unique<StatusService>(window->Core());
    if (started && !gStopRequested) {
        gRunningWindow = window.get();
        std::atexit(ReleaseOnUnexpectedExit);
        app.exec();
        gRunningWindow = nullptr;
        // A stop signal (a desktop session that ends) skips the window's close, which stores
        // the layout; the size the user chose is kept all the same.
        if (gStopRequested) window->SaveWindowLayout();
    }
    status.reset();
    window->Core().ReleaseForExit();
    window->Core().CloseCleanup();
    window.reset();
    FreeGlobalConfig();
    Say(QStringLiteral("stopped"));
    return started ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Each mapping holds a few descriptors; the common soft limit would stop near 200 ports.
    RaiseOpenFileLimit();
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    const CommandLine cmd = ParseCommandLine(args);
    const QString exeDir = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
    gLayout = ResolveHome(cmd.home, exeDir, HomeEnvironment::FromProcess());
    const QString homeLine = gLayout.error.isEmpty() ? QStringLiteral("home %1 (%2)").arg(gLayout.home, gLayout.origin)
                                                     : gLayout.error;
    if (cmd.help) {
        std::fputs(qPrintable(CommandLineHelp()), stdout);
        std::printf("\n%s\n", qPrintable(homeLine));
        return 0;
    }
    if (cmd.version) {
        std::printf("dorvek %s\n%s\n", PROJECT_VERSION, qPrintable(homeLine));
        return 0;
    }
    if (!cmd.error.isEmpty()) {
        Say(cmd.error);
        return 2;
    }
    if (!gLayout.error.isEmpty()) {
        Say(gLayout.error);
        return 2;
    }
    if (cmd.command == QLatin1String("status")) return AskStatus(cmd.json);
    if (cmd.command == QLatin1String("list")) {
        QCoreApplication listApp(argc, argv);
        return ListMappings();
    }
    // Every start takes the service path while the service is registered: a start that
    // systemd did not make ends here, before it could take the service's ports.
    const TServiceRegistry registry(cmd.root);
    const bool registration = cmd.install || cmd.uninstall;
    if (!cmd.service && !cmd.headless && (registration ? !cmd.serviceInstall && !cmd.serviceUninstall : registry.IsRegistered())) {
        // "\INSTALL" chooses the service path, but only "-" and "/" register.
        const QString text =
            registration ? QStringLiteral("Register or remove the service with -INSTALL or /INSTALL, -UNINSTALL or /UNINSTALL; "
                                          "a service start that systemd did not make ends here.")
                         : QStringLiteral("The service %1 is registered, so dorvek runs only as that service "
                                          "(systemctl start %1); this start was not made by systemd and ends.")
                               .arg(QLatin1String(kServiceName));
        Say(text);
        if (DisplayCheck display; display.Ok() && !registration) {
            QApplication gui(argc, argv);
            display.Release();
            QMessageBox::critical(nullptr, QStringLiteral("dorvek"), text);
        }
        return 1;
    }
    if (cmd.service || registration) GServiceMode = true;
    const bool windows = !cmd.headless && !cmd.service && !registration;
    DisplayCheck display;
    if (windows && !display.Ok()) {
        Say(QStringLiteral("no display (%1), so no window can be shown; use --headless to run without windows")
                .arg(display.Why()));
        return 2;
    }
    std::unique_ptr<QCoreApplication> app;
    if (windows) {
        auto gui = std::make_unique<QApplication>(argc, argv);
        display.Release();
        // The window may hide in the tray while dialogs come and go: only its close ends the run.
        gui->setQuitOnLastWindowClosed(false);
        app = std::move(gui);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName(QStringLiteral("dorvek"));
    // Watch the stop signals from the start: a request that comes during the start or the
    // build is served as soon as the program runs.
    SignalWatcher watcher;
    // After a stop signal no dialog may hold the run up, and none may count as answered.
    auto closeDialogs = [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible()) dialog->done(kDialogStopped);
    };
    QTimer dialogCloser;
    QObject::connect(&dialogCloser, &QTimer::timeout, closeDialogs);
    QObject::connect(&watcher, &SignalWatcher::terminateRequested, app.get(), [&dialogCloser, closeDialogs, windows](int signo) {
        Say(QStringLiteral("signal %1, stopping").arg(signo));
        gStopRequested = true;
        if (windows) {
            // A modal dialog or box runs a loop of its own that quit() does not end: it is
            // closed, and every later one too; later messages go to stderr.
            // Closed before exit(), which would end their loops with an ordinary result.
            SetMsgBoxSink(nullptr);
            closeDialogs();
            dialogCloser.start(100);
        }
        // exit(), not quit(): a GUI quit() first asks the windows to close, and the main
        // window refuses while a port is held open; the stop must not be refused.
        QCoreApplication::exit(0);
    });
    QString error;
    // A home named by hand that is not there is a typing error: a service on it could not start.
    if (cmd.serviceInstall && gLayout.Given() && !QFileInfo::exists(gLayout.home)) {
        Say(QStringLiteral("Service \"%1\" failed to install with error: \"the home %2 does not exist\"")
                .arg(QLatin1String(kServiceName), gLayout.home));
        return 1;
    }
    if (!PrepareHome(gLayout.home, gLayout.shipped, &error, gLayout.userPorts)) {
        Say(error);
        return 2;
    }
    if (registration) {
        // Only the home is needed: the unit runs the service on it.
        const QString program = QCoreApplication::applicationFilePath();
        const TServiceCommandResult r = cmd.serviceInstall ? InstallService(registry, OwnServiceUnit(program, GAppPath))
                                                           : UninstallService(registry);
        if (!r.ok || !cmd.silent) Say(r.message);
        return r.ok ? 0 : 1;
    }
    StartupHooks hooks;  // without windows nothing can be asked
    if (windows) {
        SetMsgBoxSink(std::make_shared<TMsgBoxSink>());
        // Only a run with a window listens for devices and searches: nobody else would see the list.
        hooks.createDiscovery = [] {
            gMuster = new Tmusterw();
            gMuster->PrepareMuster();
        };
        hooks.freeDiscovery = [] {
            delete gMuster;
            gMuster = nullptr;
        };
        hooks.chooseLanguage = [] { ChooseLanguageInteractively(); };
        hooks.chooseRunMode = [](TRunMode& mode) { return ChooseRunMode(mode, DialogRunModeQuestions()); };
    }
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
        // Started from a menu, nobody reads stderr.
        if (windows && !gStopRequested) ShowErrorMsg(error);
        FreeGlobalConfig();
        return 2;
    }
    PrintSummary();
    // A second run on the same home (window, service or none) could only report every port
    // as taken, one box each, and then idle serving nothing.
    QLockFile homeLock(GAppPath + QStringLiteral(".dorvek-desktop.lock"));
    homeLock.setStaleLockTime(0);
    if (!homeLock.tryLock(0)) {
        qint64 pid = 0;
        homeLock.getLockInfo(&pid, nullptr, nullptr);
        const QString text = homeLock.error() == QLockFile::LockFailedError
                                 ? QStringLiteral("dorvek is already running on %1 (process %2).").arg(GAppPath).arg(pid)
                                 : QStringLiteral("The lock file %1.dorvek-desktop.lock cannot be made: the home is not writable.")
                                       .arg(GAppPath);
        Say(text);
        if (windows) ShowErrorMsg(text);
        FreeGlobalConfig();
        return 2;
    }
    if (cmd.headless) return RunHeadless(*app, false);
    if (cmd.service) return RunHeadless(*app, true);
    InstallQtTranslation();
    return RunDesktop(static_cast<QApplication&>(*app));
}
