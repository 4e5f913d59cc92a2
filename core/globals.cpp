/*
 * Defines the process-wide state with its starting values and picks the language folder.
 */
#include "core/globals.h"

namespace zelk {

QString GAppPath;
IniStore* GConfig = nullptr;
TRunMode GRunMode = rm_none;
TGlobalSetInfo GGlobalSet;
std::atomic<bool> GServiceMode{false};

}  // namespace zelk

#include <QDir>

namespace zelk {

QString GShippedPath;

QString LanguageDir() {
    const QString own = GAppPath + QStringLiteral("Language/");
    // The home's own path is also the answer when no shipped folder is known.
    if (QDir(own).exists() || GShippedPath.isEmpty()) return own;
    return GShippedPath + QStringLiteral("Language/");
}

}  // namespace zelk
