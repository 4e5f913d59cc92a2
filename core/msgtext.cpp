/*
 * Looks up message texts and fills in their placeholders. Walk splits a template into literal
 * characters and the conversions ParseConversion recognizes; FormatMsg and PlaceholderSignature
 * both run on it and so agree on what counts as a placeholder. Render turns one argument into
 * text.
 */
#include "core/msgtext.h"

#include "core/language.h"

#include <algorithm>

namespace zelk {

QString GetMsgText(const QString& key) { return LangText(kSecMessages, key, true); }

namespace {

struct Conversion {
    qsizetype end = 0;   // index after the placeholder
    int index = -1;      // explicit argument index
    bool left = false;
    int width = 0;
    int precision = -1;
    QChar type;          // lower case
};

// Parses a placeholder starting at templ[pos] == '%'; false when it is not one.
bool ParseConversion(const QString& templ, qsizetype pos, Conversion& s) {
    const qsizetype n = templ.size();
    qsizetype i = pos + 1;
    // Reads at most six digits, so the value cannot overflow. Without a digit it returns false and
    // leaves the target's default alone.
    auto number = [&](int& out) {
        const qsizetype start = i;
        int v = 0;
        while (i < n && templ[i].unicode() >= '0' && templ[i].unicode() <= '9' && i - start < 6)
            v = v * 10 + (templ[i++].unicode() - '0');
        if (i == start) return false;
        out = v;
        return true;
    };
    int num = 0;
    // Leading digits may be an index or a width, and only a colon tells. "%8s" goes back to this
    // mark and reads 8 as the width; "%1:8s" is index 1, width 8.
    const qsizetype mark = i;
    if (number(num) && i < n && templ[i] == QLatin1Char(':')) {
        s.index = num;
        ++i;
    } else {
        i = mark;
    }
    if (i < n && templ[i] == QLatin1Char('-')) {
        s.left = true;
        ++i;
    }
    number(s.width);
    if (i < n && templ[i] == QLatin1Char('.')) {
        ++i;
        // A dot needs digits after it, so "%.s" is not a placeholder and stays as written.
        if (!number(s.precision)) return false;
    }
    if (i >= n) return false;
    const QChar t = templ[i].toLower();
    if (t != QLatin1Char('s') && t != QLatin1Char('d') && t != QLatin1Char('u') && t != QLatin1Char('x')) return false;
    s.width = std::min(s.width, kMsgFieldLimit);
    // Taking the minimum keeps -1, which means that no precision was given.
    s.precision = std::min(s.precision, kMsgFieldLimit);
    s.type = t;
    s.end = i + 1;
    return true;
}

QString Render(const Conversion& s, const QVariant& arg) {
    QString text;
    bool ok = false;
    const qlonglong v = arg.toLongLong(&ok);
    // An argument that is not a number is printed as text even under %d, so a wrong type still
    // shows its value.
    if (s.type == QLatin1Char('s') || !ok) {
        text = arg.toString();
        if (s.type == QLatin1Char('s') && s.precision >= 0) text.truncate(s.precision);
    } else {
        const bool negative = v < 0 && s.type == QLatin1Char('d');
        // Negating in unsigned arithmetic also works for the lowest 64-bit value, where -v would
        // overflow.
        qulonglong magnitude = negative ? 0ull - static_cast<qulonglong>(v) : static_cast<qulonglong>(v);
        // So -1 prints as FFFFFFFF under %x and as 4294967295 under %u.
        if (s.type != QLatin1Char('d')) magnitude &= 0xFFFFFFFFull;  // 32-bit view, as the files expect
        text = QString::number(magnitude, s.type == QLatin1Char('x') ? 16 : 10).toUpper();
        // Zeros go in before the sign: "%.3d" turns -7 into "-007".
        if (s.precision > text.size()) text = QString(s.precision - text.size(), QLatin1Char('0')) + text;
        if (negative) text.prepend(QLatin1Char('-'));
    }
    if (text.size() < s.width) {
        const QString pad(s.width - text.size(), QLatin1Char(' '));
        text = s.left ? text + pad : pad + text;
    }
    return text;
}

// Walks a template: literal characters (with "%%" reduced) go to `text`, placeholders to `conv`.
template <class Text, class Placeholder>
void Walk(const QString& templ, Text text, Placeholder conv) {
    qsizetype i = 0;
    while (i < templ.size()) {
        const QChar c = templ[i];
        Conversion s;
        if (c != QLatin1Char('%')) {
            text(c);
            ++i;
        } else if (i + 1 < templ.size() && templ[i + 1] == QLatin1Char('%')) {
            text(c);
            i += 2;
        } else if (ParseConversion(templ, i, s)) {
            conv(s, templ.mid(i, s.end - i));
            i = s.end;
        } else {
            // A stray "%" is copied and the walk moves on by one character, so "50% off" comes out
            // unchanged.
            text(c);
            ++i;
        }
    }
}

}  // namespace

QString FormatMsg(const QString& templ, const QVariantList& args) {
    QString out;
    out.reserve(templ.size() + 32);
    int next = 0;
    Walk(templ, [&](QChar c) { out += c; },
         [&](const Conversion& s, const QString& written) {
             const int argIndex = s.index >= 0 ? s.index : next;
             // An explicit index also moves the counter: "%1:s %s" uses arguments 1 and 2.
             next = argIndex + 1;
             out += argIndex < args.size() ? Render(s, args[argIndex]) : written;
         });
    return out;
}

QString MsgFmt(const char* key, const QVariantList& args) {
    const QString templ = GetMsgText(QString::fromLatin1(key));
    if (!templ.isEmpty()) return FormatMsg(templ, args);
    QStringList parts{QString::fromLatin1(key)};
    for (const QVariant& a : args) parts << a.toString();
    return parts.join(QLatin1Char(' '));
}

QString PlaceholderSignature(const QString& templ) {
    QString sig;
    // Kinds follow the order of writing, not the indexes: "%1:s %0:d" gives "sd".
    Walk(templ, [](QChar) {}, [&](const Conversion& s, const QString&) { sig += s.type; });
    return sig;
}

}  // namespace zelk
