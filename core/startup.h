#pragma once
// Start and end of the process-wide state (settings store, language, run mode, global settings).
// Main thread only.

#include "core/types.h"

#include <QString>
#include <QStringList>
#include <functional>

namespace zelk {

// Sets GAppPath from `home` (empty: the shipped folder) and GShippedPath. A home without
// ZELK.INI first gets a copy of the shipped one, with VSPDir set to `newHomePorts` when that is
// given. False with a reason when the home is unusable.
bool PrepareHome(const QString& home, const QString& shippedDir, QString* error, const QString& newHomePorts = {});

// What the start cannot decide alone: dialogs on the desktop, nothing in a run without windows;
// and the parts of the start that live in later layers (discovery, extension library,
// synchronisation), which the program plugs in. Every hook may be empty.
struct StartupHooks {
    std::function<void()> chooseLanguage;             // ask for Global_Language (may be empty)
    std::function<bool(TRunMode&)> chooseRunMode;     // ChooseRunMode; empty = cannot ask
    // Step 5: create the hidden discovery window; freed by FreeGlobalConfig.
    std::function<void()> createDiscovery;
    std::function<void()> freeDiscovery;
    // Step 7: load the extension library `name` (the ExtDll value) from `folder` (the program's
    // folder, with its trailing slash); true when it loaded. Unloaded by FreeGlobalConfig.
    std::function<bool(const QString& folder, const QString& name)> loadExtension;
    std::function<void()> freeExtension;
    // Step 8: create and start the parameter-sync worker for synprot 1 or 2; freed by
    // FreeGlobalConfig.
    std::function<void(int synprot)> createSyncWorker;
    std::function<void()> freeSyncWorker;
};

enum class StartResult { Ok, NoRunMode, SettingsError };

// The common start sequence. On failure `error` says what and where.
StartResult LoadGlobalConfig(const StartupHooks& hooks, QString* error);

// Frees what LoadGlobalConfig made: the sync worker, the discovery window, the language and
// GConfig. Safe to call twice.
void FreeGlobalConfig();

// The configured ExtDll value when the extension library loaded at start, else empty (the
// status bar shows it).
QString LoadedExtDllName();

// The two questions of the run-mode selection: the run-mode dialog (a device type) and the
// build-mode dialog. Answers dt_none / bvm_none mean the user cancelled.
struct RunModeQuestions {
    std::function<TDevtype()> askDeviceType;
    std::function<TBuildVSPMode()> askBuildMode;
};

// The run-mode selection flow: `mode` takes the run mode of the chosen device type at once;
// with bvm_defvsp the device type's default mappings replace section "VSP"; then GlobalSet
// RunMode is written. False (nothing written) when a question is cancelled or cannot be asked.
bool ChooseRunMode(TRunMode& mode, const RunModeQuestions& ask);

// Fills section "VSP" of GConfig from the default section of `devType` (RTS_Def, RTC_Def,
// QRIXS_Def, QRIXC_Def; the UDP type has none). A name in use (a system serial port or a line
// written before it) becomes the first free COMn; a line without a free name is dropped.
// False when the file cannot be written.
bool CopyDefaultMappings(TDevtype devType);

}  // namespace zelk
