#pragma once
// Start and end of the process-wide state (settings store, language, run mode, global settings).
// Main thread only.

#include "core/types.h"

#include <QString>
#include <functional>

namespace zelk {

// Sets GAppPath from `home` (empty: the executable's folder) and GShippedPath. A home without
// ZELK.INI first gets a copy of the shipped one. False with a reason when the home is unusable.
bool PrepareHome(const QString& home, const QString& exeDir, QString* error);

// What the start cannot decide alone: dialogs on the desktop, nothing in a run without windows.
struct StartupHooks {
    std::function<void()> chooseLanguage;             // ask for Global_Language (may be empty)
    std::function<bool(TRunMode&)> chooseRunMode;     // ChooseRunMode; empty = cannot ask
};

enum class StartResult { Ok, NoRunMode, SettingsError };

// The common start sequence. On failure `error` says what and where.
StartResult LoadGlobalConfig(const StartupHooks& hooks, QString* error);

// Frees what LoadGlobalConfig made. Safe to call twice.
void FreeGlobalConfig();

}  // namespace zelk
