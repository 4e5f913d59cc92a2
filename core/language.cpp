/*
 * Keeps one language file open as an INI store and answers text lookups from it, filling gaps with
 * placeholders that are also put into the file. LoadLanguage builds the store and the global font
 * data in locals and then publishes both under gLangMu, the lock every access to the store takes.
 * ReadLangInfo gathers one control's entries through LangText, and LangFontFor merges them with
 * GLangGlobal. LangSectionLines goes around the key lookup and parses the serialized file itself.
 */
#include "core/language.h"

#include "core/error.h"
#include "core/globals.h"
#include "core/inistore.h"
#include "core/settings.h"

#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <memory>
#include <mutex>

namespace zelk {

// LoadLanguage and FreeLanguage replace this under gLangMu, but LangFontFor reads it without the
// lock, so neither may run while another thread works out fonts.
TZELKGlobal_LangInfo GLangGlobal;

namespace {

// Guards GLangFile: every read and every write-back.
std::mutex gLangMu;
// Null means that no language is open; lookups then give empty results instead of placeholders.
std::unique_ptr<IniStore> GLangFile;

// A language value names a file in the language folder, nothing else.
bool IsPlainFileName(const QString& name) {
    // The two dot names contain no separator, so the loop below would let them through, and
    // LanguageDir() + ".." would name a folder.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
    // One separator anywhere is enough to refuse the name: "a.ini" passes, "../a.ini" and
    // "sub\a.ini" do not.
    for (QChar c : name)
        if (c.unicode() < ' ' || c == QLatin1Char('/') || c == QLatin1Char('\\')) return false;
    return true;
}

// A key that can be written as one "key=value" line without changing the file's structure.
bool IsWritableKey(const QString& key) {
    // LangText puts section names through this test as well as keys, so both follow the same
    // rules.
    if (key.isEmpty() || key != key.trimmed()) return false;
    // A line starting with "[" can read as a section heading and one starting with ";" as a
    // comment, which is how LangSectionLines takes them.
    if (key.startsWith(QLatin1Char('[')) || key.startsWith(QLatin1Char(';')) || key.startsWith(QLatin1Char('#')))
        return false;
    // A line break inside the key would split the entry in two, and a "=" would blur where the
    // value starts: key "a=b" with value "c" gives "a=b=c".
    for (QChar c : key)
        if (c.unicode() < ' ' || c == QLatin1Char('=')) return false;
    return true;
}

// The caller must already hold gLangMu; the mutex is not recursive, so locking here again would
// hang. An empty value counts as missing, which is why an entry "key=" gets a placeholder too.
bool ReadLocked(const QString& section, const QString& key, QString& value) {
    return GLangFile && GLangFile->ReadString(section, key, value) && !value.isEmpty();
}

}  // namespace

// DEFAULT_CHARSET, the fallback LoadLanguage passes, has no branch of its own and ends at 1 with
// every unknown name, so a misspelt charset goes unnoticed.
uint8_t CharsetFromName(const QString& name) {
    if (name == QLatin1String("GB2312_CHARSET")) return 134;
    if (name == QLatin1String("CHINESEBIG5_CHARSET")) return 136;
    if (name == QLatin1String("ANSI_CHARSET")) return 0;
    return 1;
}

// The previous language is closed before the new name is even checked, so a failed load does not
// fall back to it. Until the new store is published at the end, lookups from other threads find no
// language and return empty texts.
bool LoadLanguage(const QString& fileName) {
    FreeLanguage();
    if (!IsPlainFileName(fileName)) return false;
    const QString path = LanguageDir() + fileName;
    QFile probe(path);
    // An unreadable file would read as empty and then be overwritten by the first write-back.
    if (!QFileInfo(path).isFile() || !probe.open(QIODevice::ReadOnly)) return false;
    probe.close();

    auto store = std::make_unique<IniStore>(path);
    TZELKGlobal_LangInfo g;
    QString text;
    // The struct's own default is passed as the fallback and the result is taken over only on
    // success, so FontName otherwise stays "System".
    if (IniReadString(store.get(), kSecLangGlobal, QStringLiteral("FontName"), true, g.FontName, text))
        g.FontName = text;
    // The number is read into a local first, so an exception on the way leaves AdjFontSize at 0
    // and loading goes on.
    try {
        int32_t adj = 0;
        if (IniReadInteger(store.get(), kSecLangGlobal, QStringLiteral("AdjFontSize"), true, 0, adj))
            g.AdjFontSize = adj;
    } catch (const ZelkError&) {
        // Not writable: the default stands, silently.
    }
    // The result of the next read is not checked. Without this, a read that left the variable
    // alone would hand the font name to CharsetFromName.
    text.clear();
    IniReadString(store.get(), kSecLangGlobal, QStringLiteral("FontCharset"), true,
                  QStringLiteral("DEFAULT_CHARSET"), text);
    g.FontCharset = CharsetFromName(text);

    // Taken only now, so the file work above does not hold up lookups. FreeLanguage locks the same
    // mutex and has released it by this point; holding it across that call would hang. Font data
    // and store change in one locked step.
    std::lock_guard lock(gLangMu);
    GLangGlobal = g;
    GLangFile = std::move(store);
    return true;
}

// The answer may be outdated as soon as the lock is released, so LangText tests the store again
// for itself.
bool LanguageLoaded() {
    std::lock_guard lock(gLangMu);
    return GLangFile != nullptr;
}

QString LanguageFilePath() {
    std::lock_guard lock(gLangMu);
    return GLangFile ? GLangFile->path() : QString();
}

// Does no harm when nothing is open, which LoadLanguage relies on at its start. The font data goes
// back to "System", 0 and 1, so LangFontFor still gives a usable font.
void FreeLanguage() {
    std::lock_guard lock(gLangMu);
    GLangFile.reset();
    GLangGlobal = TZELKGlobal_LangInfo();
}

// Lookup and write-back share one hold of the lock: when two threads ask for the same missing key,
// the second finds what the first stored. For a missing "msg_logo" both get
// "msg_logo,Untranslated".
QString LangText(const QString& section, const QString& key, bool writeBack) {
    std::lock_guard lock(gLangMu);
    if (!GLangFile) return QString();
    QString value;
    if (ReadLocked(section, key, value)) return value;
    if (!writeBack) return QString();
    const QString placeholder = key + QStringLiteral(",Untranslated");
    // A key or section that fails the test is not stored, but the caller still gets the
    // placeholder: "a=b" returns "a=b,Untranslated" on each call and the file stays as it is.
    if (IsWritableKey(key) && IsWritableKey(section)) {
        GLangFile->WriteString(section, key, placeholder);
        GLangFile->Flush();  // a file that cannot be written keeps the text in memory only
    }
    return placeholder;
}

QStringList LangSectionLines(const QString& section) {
    QByteArray text;
    {
        // The lock covers only the serializing; the parsing below works on a private copy and
        // blocks nobody.
        std::lock_guard lock(gLangMu);
        if (!GLangFile) return {};
        text = GLangFile->Serialize();
    }
    // Takes off a UTF-8 byte order mark, so the first line begins with its own text.
    if (text.startsWith("\xEF\xBB\xBF")) text.remove(0, 3);
    // Free text as well as key=value lines: the about box shows them as written.
    QStringList lines;
    bool inside = false;
    for (const QByteArray& raw : text.split('\n')) {
        // Trimming also removes the "\r" that splitting at "\n" leaves behind in files with
        // Windows line ends.
        const QString line = QString::fromUtf8(raw).trimmed();
        // A line that opens with "[" but has no "]" is ordinary text and does not end the section.
        if (line.startsWith(QLatin1Char('[')) && line.contains(QLatin1Char(']'))) {
            // For "[About]" the "]" is at index 6, so mid(1, 5) yields "About". Blanks inside the
            // brackets and letter case do not matter. A section that occurs twice contributes the
            // lines of both places.
            inside = line.mid(1, line.indexOf(QLatin1Char(']')) - 1).trimmed().compare(section, Qt::CaseInsensitive) == 0;
            continue;
        }
        // Only ";" marks a comment here; lines starting with "#" are kept.
        if (inside && !line.isEmpty() && !line.startsWith(QLatin1Char(';'))) lines << line;
    }
    return lines;
}

// Keys are the prefix plus a fixed suffix: form "MainForm" with KeyName "btnOk" reads
// "btnOk.Caption" in section "MainForm". Each LangText call takes the lock by itself, so this
// function must not be called with gLangMu held.
TZELKLangInfo ReadLangInfo(const TVSPRequestLangInfo& request) {
    TZELKLangInfo info;
    if (!request.Form) return info;
    const QString section = request.Form->objectName();
    // A form without an object name has no section. Going on would show placeholders as captions
    // that IsWritableKey then keeps out of the file.
    if (section.isEmpty() || !LanguageLoaded()) return info;
    const QString& k = request.KeyName;
    // Only what was asked for is looked up, so a control without a hint does not fill the file
    // with hint placeholders.
    if (request.WantCaption) info.Caption = LangText(section, k + QStringLiteral(".Caption"));
    if (request.WantHint) info.Hint = LangText(section, k + QStringLiteral(".Hint"));
    // Font entries are optional overrides. With write-back, a missing one would return
    // "<key>,Untranslated", and LangFontFor would take that as a font name.
    info.FontName = LangText(section, k + QStringLiteral(".FontName"), false);
    // Text that is no integer, and the value -1, both become 0, which LangFontFor reads as "no
    // size of its own".
    const auto size = ParseIniInteger(LangText(section, k + QStringLiteral(".FontSize"), false));
    info.FontSize = (size && *size != -1) ? *size : 0;
    return info;
}

// With AdjFontSize 1 and a current size of 9, an entry without a size gives 10, while an entry
// with size 12 gives exactly 12. Pass the control's unadjusted size: feeding a result back in adds
// the adjustment again.
TLangFont LangFontFor(const TZELKLangInfo& info, int32_t currentSize) {
    TLangFont f;
    f.Name = info.FontName.isEmpty() ? GLangGlobal.FontName : info.FontName;
    f.Size = info.FontSize != 0 ? info.FontSize : currentSize + GLangGlobal.AdjFontSize;
    f.Charset = GLangGlobal.FontCharset;
    return f;
}

// Built once, on the first call, and shared by reference from then on. The second string uses the
// notation of PlaceholderSignature, so "sdd" means one text followed by two integers. Keep odd
// spellings such as "msg_bindappscuess": a changed letter is a different key, and looking it up
// would produce a placeholder.
const std::vector<MsgKeyInfo>& MessageKeyTable() {
    static const std::vector<MsgKeyInfo> table = {
        // state texts and the configuration summary
        {"msg_active", ""}, {"msg_cmdremotenotresponse", ""}, {"msg_synportfalseerror", ""},
        {"msg_openserial", ""}, {"msg_closeserial", ""}, {"msg_seriallineupdate", ""},
        {"msg_notSupportLineparam", ""}, {"msg_linenotsynced", ""}, {"msg_devicelineerror", ""},
        {"msg_telnetbroken", ""}, {"unknowrstate", ""}, {"cfg_open", ""}, {"cfg_close", ""},
        // message boxes, priority, start
        {"fmt_error_title", ""}, {"fmt_normal_title", ""}, {"msg_setppfalse", ""}, {"msg_runbindappfalse", ""},
        // port transfer object and client mode
        {"fmt_serialcantopen", "s"}, {"fmt_listenfalse", "ss"}, {"error_serialisusedcantstop", ""}, {"msg_connect", ""},
        {"msg_reconnect", ""}, {"msg_TCPIPDisconnect", ""}, {"error_tcpipsenderror", ""},
        {"error_tcpiprecverror", ""}, {"fmt_comnotopen", "s"},
        // mapping lists, server and UDP mode
        {"msg_replacevsp", "s"}, {"msg_updatevsp", "s"}, {"vspisusedcantdel_error", "s"},
        {"msg_sockusederror", "s"}, {"vspinfoinval_error", ""},
        // start-up checks of the settings file
        {"msg_languagefallback", "sss"}, {"fmt_vsplineskipped", "dss"}, {"msg_vspline_noname", ""},
        {"msg_vspline_noequals", ""}, {"msg_vspline_novalue", ""}, {"msg_vspline_norunmode", ""}, {"msg_vspline_ctrlname", ""},
        {"fmt_vspline_fieldcount", "dd"}, {"fmt_vspline_endpoint", "s"}, {"fmt_vspline_mode", "s"},
        {"fmt_vspline_othermode", "ss"}, {"fmt_vspline_duplicate", "sd"}, {"fmt_vspnofiles", "sdd"},
        {"fmt_savevspfalse", "ss"},
        // mapping dialog
        {"msg_inputlistip", ""}, {"msg_inputlistipnote", ""}, {"msg_inputserverip", ""},
        {"msg_inputserverport", ""}, {"msg_inputudpaddr", ""}, {"msg_willstopserver", ""},
        // discovery
        {"msg_musterdevnum", "d"}, {"msg_pleaseselectdev", ""}, {"error_devmodenotmatchvspmode", ""},
        {"msg_cfgrconfiperror", ""}, {"msg_cfgrconfmaskerror", ""}, {"msg_cfgrconfhostnameerror", ""},
        {"msg_deviceneedrestyesno", ""}, {"msg_rconfigokf5reload", ""}, {"fmt_musterlistenfalse", "ds"},
        // Telnet conversions
        {"cfg_TelnetCHPRC", ""}, {"cfg_TelnetCHROC", ""}, {"cfg_Unicodetobg", ""},
        {"cfg_Unicodetobig5", ""}, {"cfg_Unicodetocust", ""},
        // main window
        {"title_vspmaster", ""}, {"title_vspslave", ""}, {"title_vspudp", ""}, {"msg_logo", ""},
        {"msg_HaveExtdll", "s"}, {"msg_localhostlistsock", ""}, {"msg_rmserverip", ""},
        {"msg_udpnetworkinfo", ""}, {"fmt_udpnetworkinfo", "ss"}, {"msg_ZELKintoTrayTitle", ""},
        {"msg_VSPStateTitle", ""}, {"msg_appendhotkeyfalse", ""}, {"msg_notray", ""}, {"msg_clientcnt", ""},
        {"msg_clientdiscnt", ""}, {"msg_exitdelvsp", ""}, {"msg_hidebg", ""}, {"msg_listportused", ""},
        {"msg_serialused", "s"}, {"msg_tcpipnameused", "s"}, {"msg_pleaseselectvsp", ""},
        {"msg_restartsoftapply", ""}, {"msg_needrestzelk", ""}, {"analyvspinfofalse_error", ""},
        // options and small dialogs
        {"msg_sethidebg", ""}, {"msg_runmode_zelkrtserver", ""}, {"msg_runmode_zelkrtclient", ""},
        {"msg_runmode_zelkquorixserver", ""}, {"msg_runmode_zelkquorixclient", ""},
        {"msg_runmode_zelkudpbroadcast", ""}, {"msg_createdefvcom", ""}, {"msg_usedevscan", ""},
        {"fmt_bindappitem", "ds"}, {"msg_bindappscuess", ""}, {"about_label", ""}, {"fmt_buildremaining", "d"},
        {"fmt_numberrange", "sdd"}, {"fmt_savesettingsfalse", "s"}, {"msg_options_nolist", ""}, {"msg_options_badvalue", ""},
        // service manager
        {"msg_ZELKServiceInstallsucess", ""}, {"msg_ZELKServiceInstallfalse", ""},
        {"msg_cantfindzelk", ""}, {"msg_zelkserviceinstalled", ""}, {"msg_zelkservicenotinstalled", ""},
        {"msg_zelkservicestartfalse", ""}, {"msg_zelkservicestopfalse", ""}, {"msg_zelkserviceremovefalse", ""},
        // event kinds, for views that name them
        {"tet_errorConnect", ""}, {"tet_TryReConnect", ""}, {"tet_Connected", ""}, {"tet_errorSend", ""},
        {"tet_errorRecv", ""}, {"tet_clientcnt", ""}, {"tet_clientdiscnt", ""},
        {"tst_createvspfalse", ""}, {"tst_serialopen", ""}, {"tset_serialnotopen", ""},
        // mapping dialog: why an entry is refused
        {"msg_vspinfo_noname", ""}, {"fmt_vspinfo_badname", "s"}, {"fmt_vspinfo_foreignport", "s"},
        {"msg_vspinfo_noaddr", ""}, {"fmt_vspinfo_badhost", "s"}, {"fmt_vspinfo_badlisten", "s"},
        {"fmt_vspinfo_badudp", "s"}, {"fmt_vspinfo_badport", "s"},
        // program file picker
        {"msg_filterallfiles", ""}, {"msg_filterscripts", ""},
        // data tracking window
        {"fmt_trackheld", "dd"}, {"msg_tracksavetext", ""}, {"msg_tracksavesend", ""}, {"msg_tracksaverec", ""},
        {"fmt_tracksavefalse", "ss"},
    };
    return table;
}

}  // namespace zelk
