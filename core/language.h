#pragma once
// The active language file: loading, the global font data and one control's entries.
//
// One language file is open per process (GLangFile), set once at start. Every read of it and
// every write-back of a missing key runs under one lock, so any thread may look texts up.
// A missing key is written back as "<key>,Untranslated" and the file saved at once; a file
// that cannot be written keeps the placeholder in memory only, silently.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

class QObject;

namespace zelk {

inline const QString kSecLangGlobal = QStringLiteral("Language_Global");
inline const QString kSecMessages = QStringLiteral("message_string");

// Global font data of the language file ("Language_Global").
struct TZELKGlobal_LangInfo {
    QString FontName = QStringLiteral("System");
    int32_t AdjFontSize = 0;
    uint8_t FontCharset = 1;
};

// Written by LoadLanguage on the main thread before any worker runs; read-only afterwards.
extern TZELKGlobal_LangInfo GLangGlobal;

// "GB2312_CHARSET" 134, "CHINESEBIG5_CHARSET" 136, "ANSI_CHARSET" 0, anything else 1
// (compared exactly).
uint8_t CharsetFromName(const QString& name);

// Opens LanguageDir() + `fileName` and reads its global font keys (writing missing ones back).
// False, with no language open, when the name is not a plain file name or the file is
// missing or unreadable: every message text is then empty.
bool LoadLanguage(const QString& fileName);
bool LanguageLoaded();
// Path of the open language file; empty when none.
QString LanguageFilePath();
// Closes the language file (end of the process, tests).
void FreeLanguage();

// The value of `key` in `section` of the language file. Missing or empty: the placeholder
// "<key>,Untranslated" is written back and returned (when `writeBack`), else an empty text.
// Without a language file: empty.
QString LangText(const QString& section, const QString& key, bool writeBack = true);

// The lines of `section` as stored, free text included ("about" box); comments and blank
// lines left out. Empty without a file or section.
QStringList LangSectionLines(const QString& section);

// What to read for one control of a form: the form's object name is the section.
struct TVSPRequestLangInfo {
    const QObject* Form = nullptr;
    const QObject* Control = nullptr;
    QString KeyName;          // key prefix
    bool WantCaption = false;
    bool WantHint = false;
};

// What was read.
struct TZELKLangInfo {
    QString Caption;
    QString Hint;
    QString FontName;         // empty when none
    int32_t FontSize = 0;     // 0 when none
};

// Caption and hint with write-back, FontName and FontSize without. Empty without a language
// file or a form.
TZELKLangInfo ReadLangInfo(const TVSPRequestLangInfo& request);

// The font a translated control gets (the font rule): the entry's own name and size when it
// has them, else the global name and the control's current size + AdjFontSize.
struct TLangFont {
    QString Name;
    int32_t Size = 0;
    uint8_t Charset = 1;
};
TLangFont LangFontFor(const TZELKLangInfo& info, int32_t currentSize);

// Every message key the program looks up, with the placeholders its text must carry in order
// ("s" text, "d" integer; empty for plain texts). The shipped language files cover them all.
struct MsgKeyInfo {
    const char* key;
    const char* args;
};
const std::vector<MsgKeyInfo>& MessageKeyTable();

}  // namespace zelk
