#pragma once
// Message lookup: key -> text of the active language file (section "message_string"), and the
// formatting of texts that are templates.

#include <QString>
#include <QVariantList>

namespace zelk {

// The text of `key`; empty without a language file. A missing or empty text is written back
// to the file as "<key>,Untranslated" and returned. Safe from any thread.
QString GetMsgText(const QString& key);

// Fills a template in the language files' notation: %s text, %d integer, %u unsigned, %x hex,
// with optional "<index>:", "-", width and ".precision" (%-8s, %0:s, %.3d), and %% for "%".
// A translated template never breaks the program: a placeholder without an argument or one
// the notation does not know stays as it is written; extra arguments are ignored.
QString FormatMsg(const QString& templ, const QVariantList& args);

// The text of `key` filled with `args`; the key and the arguments themselves when no language
// text is there (a run without language files still says what happened).
QString MsgFmt(const char* key, const QVariantList& args = {});

// Widths and precisions above this count as this: a broken translation ("%0:999999s" repeated)
// cannot turn one message into megabytes.
inline constexpr int kMsgFieldLimit = 1024;

// The kinds of a template's placeholders in order, lower case: "%d. %s" -> "ds".
QString PlaceholderSignature(const QString& templ);

}  // namespace zelk
