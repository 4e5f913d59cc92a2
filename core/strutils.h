#pragma once
// Text splitting and number parsing shared by the settings, mapping and sync code.
// Plain functions without state; safe from any thread.

#include <QByteArray>
#include <QChar>
#include <QString>
#include <QStringList>
#include <cstdint>

namespace zelk {

// Splits `text` into its first two fields at `separator`. Blanks and control characters before
// a field and around the separator are skipped; a field starting with a double quote runs to
// the closing quote (a doubled quote stands for one, the quotes are dropped); any other field
// runs to the separator or the first control character, keeping blanks inside and at its end.
// Later fields are ignored. Both outputs are cleared first; false only for an empty text.
bool SplitNameValue(const QString& text, QString& first, QString& second, QChar separator);

// Appends the fields of `text` to `list` (emptied first when `clear`). Fields end at the
// separator, CR or LF; `blank` and control characters at the start of a field are skipped;
// empty fields are dropped. A single or double quote opens a stretch, closed by the same
// quote, in which nothing splits; the quotes stay in the field.
void SplitFields(const QString& text, QStringList& list, QChar separator, QChar blank, bool clear);

// Each byte as two upper-case hex digits, no separators: {1, 255} -> "01FF".
QString HexText(const QByteArray& bytes);

// `value` = `text` as a 32-bit integer: leading blanks, an optional sign, then decimal digits
// or "$"/"0x" and hex digits (a hex value is taken as 32 bits, so "$FFFFFFFF" is -1). True
// only when the whole text was a number in range; `value` is then set, else left alone.
bool StrToIntOK(const QString& text, int32_t& value);

}  // namespace zelk
