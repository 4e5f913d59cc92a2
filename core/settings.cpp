/*
 * Reads and writes typed values in a settings store and builds the global settings on top of that.
 * The Ini helpers convert between stored text and integers, Booleans or lists, and GlobalKeyTable
 * supplies the defaults for single-key reads and for the integer and Boolean fields of the record.
 * Single-key reads use the shared GConfig and absorb a failed write-back, while loading and saving
 * the record use the store passed in and let ZelkError out. Integer and Boolean writes flush one
 * by one, so a save can fail halfway; SaveGlobalSetInfoOrRestore therefore keeps the old text
 * first.
 */
#include "core/settings.h"

#include "core/error.h"
#include "core/globals.h"

namespace zelk {

namespace {

// Turns a failed flush into a ZelkError that carries the file path and the store's reason, so
// callers need no result check.
void FlushOrRaise(IniStore* store) {
    QString why;
    if (!store->Flush(&why))
        throw ZelkError(QStringLiteral("Cannot write the settings file %1: %2").arg(store->path(), why));
}

}  // namespace

// Trims the text, picks the base from the prefix and parses in 64 bits, so that a value too large
// for 32 bits can be recognised. "$1F" and "0x1f" both give 31; empty text gives nullopt.
std::optional<int32_t> ParseIniInteger(const QString& text) {
    QString t = text.trimmed();
    bool ok = false;
    qlonglong v = 0;
    if (t.startsWith(QLatin1Char('$'))) v = t.mid(1).toLongLong(&ok, 16);
    else if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) v = t.mid(2).toLongLong(&ok, 16);
    else v = t.toLongLong(&ok, 10);
    // Out of range is refused, not wrapped: "$FFFFFFFF" parses as 4294967295 and gives nullopt,
    // not -1.
    if (!ok || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(v);
}

// An empty stored value counts as missing. On false `value` is left untouched, so a caller can
// preset it with its own fallback.
bool IniReadString(IniStore* store, const QString& section, const QString& key, bool writeBack,
                   const QString& def, QString& value) {
    if (!store) return false;
    QString v;
    if (store->ReadString(section, key, v) && !v.isEmpty()) {
        value = v;
        return true;
    }
    if (writeBack && !def.isEmpty()) {
        value = def;
        // The result is ignored on purpose of the return value: true means that `value` was set,
        // not that the default reached the file.
        IniWriteString(store, section, key, def);
        return true;
    }
    return false;
}

// Missing, unparsable and -1 all take the default path. With `writeBack` the default then replaces
// the stored text, so -1 cannot be kept as a real setting through this reader; without it `value`
// stays as it was.
bool IniReadInteger(IniStore* store, const QString& section, const QString& key, bool writeBack,
                    int32_t def, int32_t& value) {
    if (!store) return false;
    QString v;
    if (store->ReadString(section, key, v)) {
        auto n = ParseIniInteger(v);
        if (n && *n != -1) {
            value = *n;
            return true;
        }
    }
    if (!writeBack) return false;
    // Set before the write, which may raise: the caller then already holds the default.
    value = def;
    IniWriteInteger(store, section, key, def);
    return true;
}

// Any number other than 0 is true, -1 included, unlike in IniReadInteger. Only a missing or empty
// value brings in the default; text that is not a number leaves both `value` and the file as they
// were, so callers should preset `value`.
void IniReadBool(IniStore* store, const QString& section, const QString& key, bool writeBack,
                 bool def, bool& value) {
    if (!store) return;
    QString v;
    if (store->ReadString(section, key, v) && !v.isEmpty()) {
        if (auto n = ParseIniInteger(v)) value = *n != 0;
        return;
    }
    if (writeBack) {
        value = def;
        IniWriteBool(store, section, key, def);
    }
}

// Reports a failed flush through the result instead of raising; the new value has been handed to
// the store by then.
bool IniWriteString(IniStore* store, const QString& section, const QString& key, const QString& value) {
    if (!store) return false;
    store->WriteString(section, key, value);
    return store->Flush();
}

void IniWriteInteger(IniStore* store, const QString& section, const QString& key, int32_t value) {
    if (!store) return;
    store->WriteString(section, key, QString::number(value));
    FlushOrRaise(store);
}

// Stored as 1 or 0, the form IniReadBool parses; a failed write raises through IniWriteInteger.
void IniWriteBool(IniStore* store, const QString& section, const QString& key, bool value) {
    IniWriteInteger(store, section, key, value ? 1 : 0);
}

bool IniDeleteKey(IniStore* store, const QString& section, const QString& key) {
    if (!store) return false;
    store->DeleteKey(section, key);
    return store->Flush();
}

void IniReadSectionLines(IniStore* store, const QString& section, QStringList& list) {
    list.clear();
    if (store) list = store->SectionLines(section);
}

// Splits at the first separator only, so "a=b=c" yields "b=c". A line without one yields an empty
// string instead of being dropped, which keeps each index in step with the section's lines.
void IniReadSectionValues(IniStore* store, const QString& section, QStringList& list, QChar sep) {
    list.clear();
    if (!store) return;
    for (const QString& line : store->SectionLines(section)) {
        const int i = line.indexOf(sep);
        list << (i < 0 ? QString() : line.mid(i + 1));
    }
}

// Replaces the whole section: erasing first removes old keys that are not in `list`. If the first
// flush raises, no new line is written, though the store has already dropped the section.
void IniWriteSection(IniStore* store, const QString& section, const QStringList& list, QChar sep) {
    if (!store) return;
    store->EraseSection(section);
    FlushOrRaise(store);
    for (const QString& line : list) {
        const int i = line.indexOf(sep);
        // A line without the separator becomes a key with an empty value.
        if (i < 0) store->WriteString(section, line, QString());
        else store->WriteString(section, line.left(i), line.mid(i + 1));
    }
    FlushOrRaise(store);
}

// ---------------------------------------------------------------------------

const std::vector<GlobalKey>& GlobalKeyTable() {
    using K = KeyType;
    // Columns follow GlobalKey: name, type, integer default, text default, writeBack, inRecord.
    // Boolean defaults sit in the integer column as 1 or 0. LoadGlobalSetInfo names its keys
    // itself, so a new record key needs a row here and a read there; without the row KeyOrDie
    // throws.
    static const std::vector<GlobalKey> table = {
        {"Global_Language", K::Text, 0, nullptr, false, false},
        {"RunMode", K::Text, 0, "Client", false, true},
        {"ExtDll", K::Text, 0, "extdllp.so", true, false},
        {"process_priority", K::Integer, 0, nullptr, true, true},
        {"thread_priority", K::Integer, 0, nullptr, true, true},
        {"AutoStartWithWindows", K::Boolean, 1, nullptr, true, true},
        {"boot_initvsp", K::Boolean, 1, nullptr, true, true},
        {"Start_restvsp", K::Boolean, 1, nullptr, true, true},
        {"Start_FormMode", K::Integer, 1, nullptr, true, true},
        {"Exit_IgnoreOpenVSP", K::Boolean, 0, nullptr, true, true},
        {"endevscan", K::Boolean, 1, nullptr, true, true},
        {"GUIUpdateInterval", K::Integer, 2, nullptr, true, true},
        {"Networktimeout", K::Integer, 500, nullptr, true, true},
        {"enablekeepalive", K::Boolean, 1, nullptr, true, true},
        {"keepalivetime", K::Integer, 2000, nullptr, true, true},
        {"keepaliveinterval", K::Integer, 1000, nullptr, true, true},
        {"enKeepConnect", K::Integer, 0, nullptr, true, true},
        {"RetryCntinterval", K::Integer, 1000, nullptr, true, true},
        {"WhenVSPCloseBufMode", K::Integer, 0, nullptr, true, true},
        {"STNbufferMode", K::Integer, 0, nullptr, true, true},
        {"SynRemoteDev", K::Boolean, 1, nullptr, true, true},
        {"Syn_CmdPort", K::Integer, 6100, nullptr, true, true},
        {"Syn_CmdTimeout", K::Integer, 500, nullptr, true, true},
        {"Syn_CmdReadTimeout", K::Integer, 50, nullptr, true, true},
        {"Syn_CmdExecTimeout", K::Integer, 50, nullptr, true, true},
        {"Syn_SynDevMode", K::Integer, 1, nullptr, true, true},
        {"Syn_CmdReportMode", K::Integer, 0, nullptr, true, true},
        {"synprot", K::Integer, 0, nullptr, true, true},
        {"SimpIntf", K::Boolean, 0, nullptr, true, true},
        {"TCPIPIntf", K::Integer, 0, nullptr, true, true},
        {"notekeyword", K::Text, 0, nullptr, false, false},
        {"STNWait", K::Integer, 10, nullptr, true, false},
        {"NTSWait", K::Integer, 10, nullptr, true, false},
        {"WaiteReadTmo", K::Integer, 1, nullptr, true, false},
        {"RetryCntLev", K::Integer, 0, nullptr, true, false},
        {"tryCntWhenCreate", K::Boolean, 1, nullptr, true, false},
        {"DiscntWhenClose", K::Boolean, 1, nullptr, true, false},
        {"ClearVSPSleep", K::Integer, 5, nullptr, true, false},
        {"ClearRegOnDelVSP", K::Boolean, 1, nullptr, true, false},
        {"Syn_WaiteExecResult", K::Boolean, 0, nullptr, true, false},
        {"syn_udpsynsleep", K::Integer, 50, nullptr, true, false},
        {"ScanDevPort", K::Integer, 6799, nullptr, true, false},
        {"Customize_Page", K::Integer, 0, nullptr, true, false},
        {"VSPDir", K::Text, 0, "/dev", true, false},
        {"ScanDevAddr", K::Text, 0, "255.255.255.255", true, false},
        {"DefDevPassword", K::Text, 0, "qupel", true, false},
    };
    return table;
}

// Ignores case. The pointer refers to the static table, so it stays valid and must not be freed;
// an unknown name gives nullptr.
const GlobalKey* FindGlobalKey(const QString& name) {
    for (const auto& k : GlobalKeyTable())
        if (name.compare(QLatin1String(k.name), Qt::CaseInsensitive) == 0) return &k;
    return nullptr;
}

namespace {

// An unknown key is a programming error, hence std::logic_error: the ZelkError handlers in the
// callers do not catch it.
const GlobalKey& KeyOrDie(const char* key) {
    const GlobalKey* k = FindGlobalKey(QLatin1String(key));
    if (!k) throw std::logic_error(std::string("unknown GlobalSet key ") + key);
    return *k;
}

}  // namespace

// Starting from the default covers a null GConfig, which leaves `v` untouched.
int32_t GlobalInt(const char* key) {
    const GlobalKey& k = KeyOrDie(key);
    int32_t v = k.intDefault;
    try {
        IniReadInteger(GConfig, kSecGlobalSet, QLatin1String(k.name), k.writeBack, k.intDefault, v);
    } catch (const ZelkError&) {
        v = k.intDefault;
    }
    return v;
}

bool GlobalBool(const char* key) {
    const GlobalKey& k = KeyOrDie(key);
    bool v = k.intDefault != 0;
    try {
        // If the write-back raises, IniReadBool has already put the default in `v`, so the empty
        // handler below loses nothing.
        IniReadBool(GConfig, kSecGlobalSet, QLatin1String(k.name), k.writeBack, k.intDefault != 0, v);
    } catch (const ZelkError&) {
    }
    return v;
}

// Needs no handler for ZelkError from a failed write, because IniWriteString reports that by its
// result. A key without a text default gives an empty string when missing and is not written back.
QString GlobalText(const char* key) {
    const GlobalKey& k = KeyOrDie(key);
    QString v = k.textDefault ? QString::fromUtf8(k.textDefault) : QString();
    QString read;
    if (IniReadString(GConfig, kSecGlobalSet, QLatin1String(k.name), k.writeBack, v, read)) v = read;
    return v;
}

// ---------------------------------------------------------------------------

ProcessPriority ProcessPriorityFromIndex(int32_t index) {
    // The file's index differs from the enum's own numbering, so a cast would be wrong: index 0 is
    // Normal, while the enum value 0 is Unset.
    switch (index) {
        case 0: return ProcessPriority::Normal;
        case 1: return ProcessPriority::BelowNormal;
        case 2: return ProcessPriority::AboveNormal;
        case 3: return ProcessPriority::High;
        case 4: return ProcessPriority::Idle;
        case 5: return ProcessPriority::RealTime;
        default: return ProcessPriority::Unset;
    }
}

int32_t ProcessPriorityToIndex(ProcessPriority p) {
    switch (p) {
        case ProcessPriority::BelowNormal: return 1;
        case ProcessPriority::AboveNormal: return 2;
        case ProcessPriority::High: return 3;
        case ProcessPriority::Idle: return 4;
        case ProcessPriority::RealTime: return 5;
        // Normal and Unset share 0, so an index such as 9 loads as Unset, is saved as 0 and loads
        // as Normal the next time.
        default: return 0;
    }
}

ThreadPriority ThreadPriorityFromIndex(int32_t index) {
    switch (index) {
        case 1: return ThreadPriority::Higher;
        case 2: return ThreadPriority::Highest;
        case 3: return ThreadPriority::TimeCritical;
        case 4: return ThreadPriority::Lower;
        default: return ThreadPriority::Normal;
    }
}

// Idle and Lowest have no index: they are saved as 0 and come back as Normal.
int32_t ThreadPriorityToIndex(ThreadPriority p) {
    switch (p) {
        case ThreadPriority::Higher: return 1;
        case ThreadPriority::Highest: return 2;
        case ThreadPriority::TimeCritical: return 3;
        case ThreadPriority::Lower: return 4;
        default: return 0;
    }
}

// Fills the record field by field, so when a write-back raises, the fields read so far keep their
// new values and the rest their old ones. Integer and Boolean keys are read with write-back
// whatever the table's writeBack column says.
void LoadGlobalSetInfo(IniStore* store, TGlobalSetInfo& g) {
    const QString& S = kSecGlobalSet;
    auto readInt = [&](const char* key) {
        const GlobalKey& k = KeyOrDie(key);
        int32_t v = k.intDefault;
        IniReadInteger(store, S, QLatin1String(key), true, k.intDefault, v);
        return v;
    };
    // Writes straight into the field, so stored text that is not a number leaves the value the
    // record already had.
    auto readBool = [&](const char* key, bool& out) {
        const GlobalKey& k = KeyOrDie(key);
        IniReadBool(store, S, QLatin1String(key), true, k.intDefault != 0, out);
    };
    // Table order.
    QString rm = QStringLiteral("Client");
    // Read without write-back: a missing key stays missing in the file, and `rm` keeps its preset
    // text.
    IniReadString(store, S, QStringLiteral("RunMode"), false, rm, rm);
    TRunMode mode = rm_master;
    g.RunMode = TextToRunMode(rm, mode) ? mode : rm_master;
    g.process_priority = ProcessPriorityFromIndex(readInt("process_priority"));
    g.thread_priority = ThreadPriorityFromIndex(readInt("thread_priority"));
    readBool("AutoStartWithWindows", g.AutoStartWithWindows);
    readBool("boot_initvsp", g.boot_initvsp);
    readBool("Start_restvsp", g.Start_restvsp);
    const int32_t fm = readInt("Start_FormMode");
    // Checked before the cast so the enum only receives 0 to 3; a stored 7 gives im_normal, and
    // the file keeps its 7.
    g.Start_FormMode = (fm >= 0 && fm <= 3) ? static_cast<TIntfMode>(fm) : im_normal;
    readBool("Exit_IgnoreOpenVSP", g.Exit_IgnoreOpenVSP);
    readBool("endevscan", g.endevscan);
    // Seconds become milliseconds here: the default 2 is held as 2000.
    g.GUIUpdateInterval = readInt("GUIUpdateInterval") * 1000;
    g.Networktimeout = readInt("Networktimeout");
    readBool("enablekeepalive", g.enablekeepalive);
    g.keepalivetime = readInt("keepalivetime");
    g.keepaliveinterval = readInt("keepaliveinterval");
    g.enKeepConnect = readInt("enKeepConnect");
    g.RetryCntinterval = readInt("RetryCntinterval");
    g.WhenVSPCloseBufMode = readInt("WhenVSPCloseBufMode");
    g.STNbufferMode = readInt("STNbufferMode");
    readBool("SynRemoteDev", g.SynRemoteDev);
    g.Syn_CmdPort = readInt("Syn_CmdPort");
    g.Syn_CmdTimeout = readInt("Syn_CmdTimeout");
    g.Syn_CmdReadTimeout = readInt("Syn_CmdReadTimeout");
    g.Syn_CmdExecTimeout = readInt("Syn_CmdExecTimeout");
    const int32_t sdm = readInt("Syn_SynDevMode");
    // The check must come before narrowing to 8 bits, where 256 would turn into 0 and pass as a
    // valid mode; as written it gives 1.
    g.Syn_SynDevMode = (sdm == 0 || sdm == 1) ? static_cast<uint8_t>(sdm) : 1;
    const int32_t crm = readInt("Syn_CmdReportMode");
    g.Syn_CmdReportMode = (crm >= 0 && crm <= 2) ? static_cast<uint8_t>(crm) : 0;
    g.synprot = readInt("synprot");
    readBool("SimpIntf", g.SimpIntf);
    g.TCPIPIntf = readInt("TCPIPIntf");
}

// Every key is flushed as it is written, so a ZelkError leaves the earlier keys changed. RunMode,
// SimpIntf and TCPIPIntf are not written here and keep their stored values.
void SaveGlobalSetInfo(IniStore* store, const TGlobalSetInfo& g, const std::function<void(bool)>& applyAutoStart) {
    const QString& S = kSecGlobalSet;
    IniWriteInteger(store, S, QStringLiteral("process_priority"), ProcessPriorityToIndex(g.process_priority));
    IniWriteInteger(store, S, QStringLiteral("thread_priority"), ThreadPriorityToIndex(g.thread_priority));
    IniWriteBool(store, S, QStringLiteral("AutoStartWithWindows"), g.AutoStartWithWindows);
    // Runs only once the key's write has not raised, so a failed write leaves the autostart entry
    // alone.
    if (applyAutoStart) applyAutoStart(g.AutoStartWithWindows);
    IniWriteInteger(store, S, QStringLiteral("Start_FormMode"), g.Start_FormMode);
    IniWriteBool(store, S, QStringLiteral("Start_restvsp"), g.Start_restvsp);
    IniWriteBool(store, S, QStringLiteral("boot_initvsp"), g.boot_initvsp);
    IniWriteBool(store, S, QStringLiteral("Exit_IgnoreOpenVSP"), g.Exit_IgnoreOpenVSP);
    IniWriteBool(store, S, QStringLiteral("endevscan"), g.endevscan);
    // The dialog edits seconds.
    IniWriteInteger(store, S, QStringLiteral("GUIUpdateInterval"), g.GUIUpdateInterval);
    IniWriteInteger(store, S, QStringLiteral("Networktimeout"), g.Networktimeout);
    IniWriteBool(store, S, QStringLiteral("enablekeepalive"), g.enablekeepalive);
    IniWriteInteger(store, S, QStringLiteral("keepalivetime"), g.keepalivetime);
    IniWriteInteger(store, S, QStringLiteral("keepaliveinterval"), g.keepaliveinterval);
    IniWriteInteger(store, S, QStringLiteral("enKeepConnect"), g.enKeepConnect);
    IniWriteInteger(store, S, QStringLiteral("RetryCntinterval"), g.RetryCntinterval);
    IniWriteInteger(store, S, QStringLiteral("WhenVSPCloseBufMode"), g.WhenVSPCloseBufMode);
    IniWriteInteger(store, S, QStringLiteral("STNbufferMode"), g.STNbufferMode);
    IniWriteBool(store, S, QStringLiteral("SynRemoteDev"), g.SynRemoteDev);
    IniWriteInteger(store, S, QStringLiteral("Syn_CmdPort"), g.Syn_CmdPort);
    IniWriteInteger(store, S, QStringLiteral("Syn_CmdTimeout"), g.Syn_CmdTimeout);
    IniWriteInteger(store, S, QStringLiteral("Syn_CmdReadTimeout"), g.Syn_CmdReadTimeout);
    IniWriteInteger(store, S, QStringLiteral("Syn_CmdExecTimeout"), g.Syn_CmdExecTimeout);
    IniWriteInteger(store, S, QStringLiteral("Syn_SynDevMode"), g.Syn_SynDevMode);
    IniWriteInteger(store, S, QStringLiteral("Syn_CmdReportMode"), g.Syn_CmdReportMode);
    IniWriteInteger(store, S, QStringLiteral("synprot"), g.synprot);
}

// Takes the store's text before the first write and puts it back if SaveGlobalSetInfo raises
// ZelkError. A null store gives false with `error` untouched.
bool SaveGlobalSetInfoOrRestore(IniStore* store, const TGlobalSetInfo& info,
                                const std::function<void(bool)>& applyAutoStart, QString* error) {
    if (!store) return false;
    const QByteArray before = store->Serialize();
    bool applied = false;
    try {
        SaveGlobalSetInfo(store, info, [&](bool on) {
            // Set before the call, so a callback that raises ZelkError partway is undone as well.
            applied = true;
            if (applyAutoStart) applyAutoStart(on);
        });
        return true;
    } catch (const ZelkError& e) {
        if (error) *error = e.message();
    }
    // Earlier keys may have reached the file already: the old text goes back there too.
    store->Restore(before);
    // The result is not checked: even if the file still refuses writes, the store itself holds the
    // old text again.
    store->Flush();
    // A failure before the callback ran, for example at process_priority, never touched the
    // autostart entry, so there is nothing to undo.
    if (applied && applyAutoStart) {
        bool old = KeyOrDie("AutoStartWithWindows").intDefault != 0;
        // Reads the restored store, so this is the state from before the save, or the table
        // default if the key was missing. Write-back is off: a write here could raise again and
        // would alter the text just restored.
        IniReadBool(store, kSecGlobalSet, QStringLiteral("AutoStartWithWindows"), false, old, old);
        applyAutoStart(old);
    }
    return false;
}

}  // namespace zelk
