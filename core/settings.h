#pragma once
// Access helpers over the settings store, the GlobalSet key table and the global settings record.
//
// Readers return a default and write it back (with a flush) when a key is missing; an integer
// -1 or a value that is not a number counts as missing. The integer and Boolean writers raise
// ZelkError when the file cannot be written (so do reads that write a default back); the text
// writer returns false instead. A null store makes readers report "not found".

#include "core/inistore.h"
#include "core/types.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace zelk {

inline const QString kSecGlobalSet = QStringLiteral("GlobalSet");

bool IniReadString(IniStore* store, const QString& section, const QString& key, bool writeBack,
                   const QString& def, QString& value);
bool IniReadInteger(IniStore* store, const QString& section, const QString& key, bool writeBack,
                    int32_t def, int32_t& value);
void IniReadBool(IniStore* store, const QString& section, const QString& key, bool writeBack,
                 bool def, bool& value);
bool IniWriteString(IniStore* store, const QString& section, const QString& key, const QString& value);
void IniWriteInteger(IniStore* store, const QString& section, const QString& key, int32_t value);
void IniWriteBool(IniStore* store, const QString& section, const QString& key, bool value);
bool IniDeleteKey(IniStore* store, const QString& section, const QString& key);
void IniReadSectionLines(IniStore* store, const QString& section, QStringList& list);
void IniReadSectionValues(IniStore* store, const QString& section, QStringList& list, QChar sep = QLatin1Char('='));
void IniWriteSection(IniStore* store, const QString& section, const QStringList& list, QChar sep = QLatin1Char('='));

// Decimal (or $/0x hex) integer as the settings file writes it; nullopt when not a number.
std::optional<int32_t> ParseIniInteger(const QString& text);

// --- the GlobalSet key table: name, type and default of every key, defined once ---

enum class KeyType : uint8_t { Text, Integer, Boolean };

struct GlobalKey {
    const char* name;
    KeyType type;
    int32_t intDefault;       // Integer and Boolean keys
    const char* textDefault;  // Text keys; nullptr = no default
    bool writeBack;
    bool inRecord;            // held in TGlobalSetInfo
};

const std::vector<GlobalKey>& GlobalKeyTable();
const GlobalKey* FindGlobalKey(const QString& name);

// Point-of-use reads of GlobalSet keys from GConfig with the table's default and write-back.
// They never raise: a failing write-back still returns the default (worker threads use them).
int32_t GlobalInt(const char* key);
bool GlobalBool(const char* key);
QString GlobalText(const char* key);

// --- the global settings record ---

enum class ProcessPriority : uint32_t { Unset, Normal, BelowNormal, AboveNormal, High, Idle, RealTime };
enum class ThreadPriority : int32_t { Idle, Lowest, Lower, Normal, Higher, Highest, TimeCritical };

ProcessPriority ProcessPriorityFromIndex(int32_t index);   // outside 0..5: Unset
int32_t ProcessPriorityToIndex(ProcessPriority p);         // not in the table: 0
ThreadPriority ThreadPriorityFromIndex(int32_t index);     // outside 0..4: Normal
int32_t ThreadPriorityToIndex(ThreadPriority p);           // not in the table: 0

struct TGlobalSetInfo {
    ProcessPriority process_priority = ProcessPriority::Normal;
    ThreadPriority thread_priority = ThreadPriority::Normal;
    bool AutoStartWithWindows = true;
    bool boot_initvsp = true;
    TIntfMode Start_FormMode = im_normal;
    bool Start_restvsp = true;
    bool Exit_IgnoreOpenVSP = false;
    TRunMode RunMode = rm_master;
    int32_t GUIUpdateInterval = 2000;  // milliseconds once loaded; the file holds seconds
    int32_t Networktimeout = 500;
    bool enablekeepalive = true;
    int32_t keepalivetime = 2000;
    int32_t keepaliveinterval = 1000;
    int32_t enKeepConnect = 0;
    int32_t RetryCntinterval = 1000;
    int32_t WhenVSPCloseBufMode = 0;
    int32_t STNbufferMode = 0;
    bool SynRemoteDev = true;
    int32_t Syn_CmdPort = 6100;
    int32_t Syn_CmdTimeout = 500;
    int32_t Syn_CmdReadTimeout = 50;
    int32_t Syn_CmdExecTimeout = 50;
    uint8_t Syn_SynDevMode = 1;
    uint8_t Syn_CmdReportMode = 0;
    bool endevscan = true;
    int32_t synprot = 0;
    bool SimpIntf = false;
    int32_t TCPIPIntf = 0;
};

// Reads every record key in table order with default and write-back. Raises ZelkError when a
// default cannot be written.
void LoadGlobalSetInfo(IniStore* store, TGlobalSetInfo& info);
// Writes the Options dialog's keys in their fixed order; `applyAutoStart` is called with the
// AutoStartWithWindows value right after it is written (the autostart entry).
void SaveGlobalSetInfo(IniStore* store, const TGlobalSetInfo& info,
                       const std::function<void(bool)>& applyAutoStart = {});
// SaveGlobalSetInfo as one change: when a write fails, the store gets its old text back, byte
// for byte, and so does the file when it takes a write again; the autostart entry gets its old
// state, and the result is false with the reason in `error`.
bool SaveGlobalSetInfoOrRestore(IniStore* store, const TGlobalSetInfo& info,
                                const std::function<void(bool)>& applyAutoStart, QString* error);

}  // namespace zelk
