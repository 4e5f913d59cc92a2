#include "core/startup.h"

#include "core/error.h"
#include "core/globals.h"
#include "core/language.h"
#include "core/msgbox.h"
#include "core/msgtext.h"
#include "core/priority.h"
#include "core/settings.h"
#include "core/sysports.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <utility>

namespace zelk {

namespace {

// What FreeGlobalConfig must undo, from the hooks LoadGlobalConfig was given.
std::function<void()> gFreeDiscovery;
std::function<void()> gFreeSyncWorker;
QString gExtDllName;
std::function<void()> gFreeExtension;

// Global_Language names a file that cannot be loaded: English rather than blank texts, and
// the user is told once. The stored value stays, so a file put back is used at the next start.
void LanguageFallback(const QString& lang) {
    const QString english = QStringLiteral("English.ini");
    if (lang != english && LoadLanguage(english)) {
        ShowInfoMsg(MsgFmt("msg_languagefallback", {lang, LanguageDir(), english}), QStringLiteral("LoadLanguage"));
        return;
    }
    // No language file at all, so no text to say it with.
    ShowErrorMsg(QStringLiteral("No language file: %1 (GlobalSet Global_Language) and %2 are missing or unreadable "
                                "in %3; message texts stay blank.")
                     .arg(lang, english, LanguageDir()),
                 QStringLiteral("LoadLanguage"));
}

}  // namespace

bool PrepareHome(const QString& home, const QString& shippedDir, QString* error, const QString& newHomePorts) {
    auto slash = [](QString p) { return p.endsWith(QLatin1Char('/')) ? p : p + QLatin1Char('/'); };
    GShippedPath = slash(QDir(shippedDir).absolutePath());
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
    const bool fresh = !QFileInfo::exists(ini);
    if (fresh && QFileInfo::exists(shipped) && !QFile::copy(shipped, ini)) {
        if (error) *error = QStringLiteral("Cannot copy %1 to %2").arg(shipped, ini);
        return false;
    }
    if (QFileInfo::exists(ini)) {
        // QFile::copy keeps the read-only mode of an installed file; the home copy must be writable.
        QFile(ini).setPermissions(QFile(ini).permissions() | QFileDevice::WriteOwner);
        if (fresh && !newHomePorts.isEmpty()) {
            IniStore store(ini);
            store.WriteString(kSecGlobalSet, QStringLiteral("VSPDir"), newHomePorts);
            if (!store.Flush()) {
                if (error) *error = QStringLiteral("Cannot write %1").arg(ini);
                return false;
            }
        }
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
    if (!LoadLanguage(lang) && !lang.isEmpty()) LanguageFallback(lang);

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

    // 5. Device discovery window, hidden.
    if (hooks.createDiscovery) {
        hooks.createDiscovery();
        gFreeDiscovery = hooks.freeDiscovery;
    }

    // 6. Process priority; a refusal is reported and the start goes on.
    SetProcessPriority(GGlobalSet.process_priority);

    // 7. Extension library (GlobalText writes the default back when the key is missing or empty).
    gExtDllName.clear();
    const QString extDll = GlobalText("ExtDll");
    if (hooks.loadExtension && !extDll.isEmpty() && hooks.loadExtension(GAppPath, extDll)) {
        gExtDllName = extDll;
        gFreeExtension = hooks.freeExtension;
    }

    // 8. Parameter-sync worker: UDP thread (1) or direct UDP object (2).
    if ((GGlobalSet.synprot == 1 || GGlobalSet.synprot == 2) && hooks.createSyncWorker) {
        hooks.createSyncWorker(GGlobalSet.synprot);
        gFreeSyncWorker = hooks.freeSyncWorker;
    }
    return StartResult::Ok;
}

void FreeGlobalConfig() {
    if (auto f = std::exchange(gFreeSyncWorker, nullptr)) f();
    if (auto f = std::exchange(gFreeDiscovery, nullptr)) f();
    if (auto f = std::exchange(gFreeExtension, nullptr)) f();
    gExtDllName.clear();
    FreeLanguage();
    delete GConfig;
    GConfig = nullptr;
}

QString LoadedExtDllName() { return gExtDllName; }

bool ChooseRunMode(TRunMode& mode, const RunModeQuestions& ask) {
    if (!ask.askDeviceType || !ask.askBuildMode) return false;
    const TDevtype devType = ask.askDeviceType();
    switch (devType) {
    case dt_rts:
    case dt_qrixs: mode = rm_master; break;
    case dt_rtc:
    case dt_qrixc: mode = rm_slave; break;
    case dt_udpbroadcast: mode = rm_udpb; break;
    default: return false;
    }
    const TBuildVSPMode build = ask.askBuildMode();
    if (build == bvm_none) return false;
    // bvm_muster builds nothing here: devices are added later from the discovery window.
    if (build == bvm_defvsp) CopyDefaultMappings(devType);
    QString text;
    RunModeToText(mode, text);
    return IniWriteString(GConfig, kSecGlobalSet, QStringLiteral("RunMode"), text);
}

bool CopyDefaultMappings(TDevtype devType) {
    static const QString kVSP = QStringLiteral("VSP");
    if (!GConfig) return false;
    GConfig->EraseSection(kVSP);
    if (!GConfig->Flush()) return false;
    QString section;
    switch (devType) {
    case dt_rts: section = QStringLiteral("RTS_Def"); break;
    case dt_rtc: section = QStringLiteral("RTC_Def"); break;
    case dt_qrixs: section = QStringLiteral("QRIXS_Def"); break;
    case dt_qrixc: section = QStringLiteral("QRIXC_Def"); break;
    default: return true;  // the UDP type brings no default mappings
    }
    for (const QString& line : GConfig->SectionLines(section)) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        QString name = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (eq < 0 || name.isEmpty() || value.isEmpty()) continue;
        // The lines written so far are in the store already, so they count as used.
        if (IsComNameUsed(name) && !GetFreeComName(name)) continue;
        GConfig->WriteString(kVSP, name, value);
    }
    return GConfig->Flush();
}

}  // namespace zelk
