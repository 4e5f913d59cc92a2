#include "core/startup.h"

#include "core/error.h"
#include "core/globals.h"
#include "core/language.h"
#include "core/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace zelk {

bool PrepareHome(const QString& home, const QString& exeDir, QString* error) {
    auto slash = [](QString p) { return p.endsWith(QLatin1Char('/')) ? p : p + QLatin1Char('/'); };
    GShippedPath = slash(QDir(exeDir).absolutePath());
    if (home.isEmpty()) {
        GAppPath = GShippedPath;
        return true;
    }
    QDir dir(home);
    if (!dir.exists() && !QDir().mkpath(home)) {
        if (error) *error = QStringLiteral("Cannot create the home folder %1").arg(home);
        return false;
    }
    GAppPath = slash(dir.absolutePath());
    const QString ini = GAppPath + QStringLiteral("ZELK.INI");
    const QString shipped = GShippedPath + QStringLiteral("ZELK.INI");
    if (!QFileInfo::exists(ini) && QFileInfo::exists(shipped) && !QFile::copy(shipped, ini)) {
        if (error) *error = QStringLiteral("Cannot copy %1 to %2").arg(shipped, ini);
        return false;
    }
    if (QFileInfo::exists(ini)) {
        // QFile::copy keeps the read-only mode of an installed file; the home copy must be writable.
        QFile(ini).setPermissions(QFile(ini).permissions() | QFileDevice::WriteOwner);
    }
    return true;
}

StartResult LoadGlobalConfig(const StartupHooks& hooks, QString* error) {
    // 1. Settings store.
    delete GConfig;
    GConfig = new IniStore(SettingsFilePath());

    // 2. Language: asked for on the desktop; without a display English when it is there.
    const QString langKey = QStringLiteral("Global_Language");
    QString lang;
    IniReadString(GConfig, kSecGlobalSet, langKey, false, QString(), lang);
    if (lang.isEmpty() && hooks.chooseLanguage) {
        hooks.chooseLanguage();
        IniReadString(GConfig, kSecGlobalSet, langKey, false, QString(), lang);
    } else if (lang.isEmpty() && QFileInfo::exists(LanguageDir() + QStringLiteral("English.ini"))) {
        lang = QStringLiteral("English.ini");
        IniWriteString(GConfig, kSecGlobalSet, langKey, lang);
    }
    LoadLanguage(lang);  // a missing file leaves every text empty; the start goes on

    // 3. Run mode.
    QString rm;
    IniReadString(GConfig, kSecGlobalSet, QStringLiteral("RunMode"), false, QString(), rm);
    GRunMode = rm_none;
    TRunMode mode;
    if (TextToRunMode(rm, mode)) GRunMode = mode;
    if (GRunMode == rm_none) {
        if (!hooks.chooseRunMode || !hooks.chooseRunMode(GRunMode) || GRunMode == rm_none) {
            if (error)
                *error = QStringLiteral("No valid run mode: set key RunMode in section [GlobalSet] of %1 "
                                        "to Client, Server or UDP_BC")
                             .arg(SettingsFilePath());
            return StartResult::NoRunMode;
        }
    }

    // 4. Global settings; missing keys are written with their defaults.
    try {
        LoadGlobalSetInfo(GConfig, GGlobalSet);
    } catch (const ZelkError& e) {
        if (error) *error = e.message();
        return StartResult::SettingsError;
    }
    return StartResult::Ok;
}

void FreeGlobalConfig() {
    FreeLanguage();
    delete GConfig;
    GConfig = nullptr;
}

}  // namespace zelk
