/*
 * Cuts text into fields and turns text into numbers, each in one pass of an index over the string,
 * with results handed back through the caller's references. The two splitters treat quotes
 * differently: one removes them and stops after two fields, the other keeps them in the field and
 * uses them only to shield separators. The number parser computes in 64 bits and tests the limit
 * after each digit.
 */
#include "core/strutils.h"

#include <limits>

namespace zelk {

namespace {

bool BelowBang(QChar c) { return c.unicode() < '!'; }
bool Control(QChar c) { return c.unicode() < ' '; }

}  // namespace

bool SplitNameValue(const QString& text, QString& first, QString& second, QChar separator) {
    first.clear();
    second.clear();
    if (text.isEmpty()) return false;
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n && BelowBang(text[i])) ++i;
    for (int field = 0; field < 2 && i < n; ++field) {
        QString value;
        if (text[i] == QLatin1Char('"')) {
            ++i;
            while (i < n) {
                if (text[i] == QLatin1Char('"')) {
                    // Looks one character ahead, so "a""b" gives a"b, while a quote followed by
                    // anything else closes the field.
                    if (i + 1 < n && text[i + 1] == QLatin1Char('"')) {
                        value += QLatin1Char('"');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                value += text[i++];
            }
        } else {
            const qsizetype start = i;
            while (i < n && text[i] != separator && !Control(text[i])) ++i;
            value = text.mid(start, i - start);
        }
        (field == 0 ? first : second) = value;
        while (i < n && BelowBang(text[i])) ++i;
        // The separator may be missing: after a closing quote or a control character the second
        // field starts at the next visible character, so "a"b gives a and b.
        if (i < n && text[i] == separator) {
            ++i;
            while (i < n && BelowBang(text[i])) ++i;
        }
    }
    return true;
}

void SplitFields(const QString& text, QStringList& list, QChar separator, QChar blank, bool clear) {
    if (clear) list.clear();
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        while (i < n && (text[i] == blank || Control(text[i])) && text[i] != separator) ++i;
        const qsizetype start = i;
        QChar quote;
        while (i < n) {
            const QChar c = text[i];
            // While a quote is open the other kind is an ordinary character, and a quote left open
            // takes the rest of the text, line breaks included.
            if (!quote.isNull()) {
                if (c == quote) quote = QChar();
            } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
                quote = c;
            } else if (c == separator || c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
                break;
            }
            ++i;
        }
        if (i > start) list << text.mid(start, i - start);
        // At the end of the text this steps one beyond it, which the loop test allows for.
        ++i;  // past the separator
    }
}

QString HexText(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex().toUpper()); }

bool StrToIntOK(const QString& text, int32_t& value) {
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n && text[i] == QLatin1Char(' ')) ++i;
    bool negative = false;
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    int base = 10;
    if (i < n && text[i] == QLatin1Char('$')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == QLatin1Char('0') && (text[i + 1] == QLatin1Char('x') || text[i + 1] == QLatin1Char('X'))) {
        base = 16;
        i += 2;
    }
    // A sign or prefix alone, such as "-" or "$", has no digits and is refused.
    if (i >= n) return false;
    // Decimal: up to 2^31 (for the negative end); hex: any 32-bit pattern.
    const uint64_t limit = base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
    uint64_t v = 0;
    for (; i < n; ++i) {
        const int d = QChar(text[i]).digitValue();
        // digitValue also knows the digits of other scripts, so only codes below 128 are let
        // through.
        const ushort u = text[i].unicode();
        int digit = -1;
        if (u < 128 && d >= 0) digit = d;
        else if (base == 16 && u >= 'a' && u <= 'f') digit = u - 'a' + 10;
        else if (base == 16 && u >= 'A' && u <= 'F') digit = u - 'A' + 10;
        if (digit < 0 || digit >= base) return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (v > limit) return false;
    }
    const uint32_t bits = static_cast<uint32_t>(v);
    const int32_t magnitude = static_cast<int32_t>(bits);  // two's complement for hex patterns
    // Negated as unsigned to avoid signed overflow: for "-2147483648" the bits are 0x80000000, and
    // 0 minus that is the same pattern, the lowest int32_t.
    value = negative ? static_cast<int32_t>(0u - bits) : magnitude;
    return true;
}

}  // namespace zelk
