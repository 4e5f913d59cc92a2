#pragma once
// Process-wide state, created at start and alive until FreeGlobalConfig. Main thread writes;
// workers only read (GConfig is safe for that).

#include "core/inistore.h"
#include "core/settings.h"
#include "core/types.h"

#include <QString>
#include <atomic>

namespace zelk {

extern QString GAppPath;          // program home, ends with "/"
extern IniStore* GConfig;         // over GAppPath + "ZELK.INI"; null before start and after free
extern TRunMode GRunMode;
extern TGlobalSetInfo GGlobalSet;
extern std::atomic<bool> GServiceMode;

inline bool IsServiceMode() { return GServiceMode.load(); }

inline QString SettingsFilePath() { return GAppPath + QStringLiteral("ZELK.INI"); }

}  // namespace zelk

namespace zelk {

// Folder of the running executable, "/"-terminated: the shipped ZELK.INI and Language/ live there.
extern QString GShippedPath;

// GAppPath + "Language/" when the home has one, else the shipped language folder.
QString LanguageDir();

}  // namespace zelk
