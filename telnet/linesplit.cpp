/*
 * Cuts received text into console lines character by character, keeping its position between
 * calls.
 */
#include "telnet/linesplit.h"

namespace zelk {

QStringList TTelnetLineSplitter::Split(const QString& text) {
    QStringList parts{QString()};
    for (const QChar c : text) {
        // After a call ending in CR, a next piece of LF and b returns just b.
        if (c == QLatin1Char('\n') && afterCR_) {
            afterCR_ = false;
            continue;
        }
        afterCR_ = c == QLatin1Char('\r');
        if (afterCR_ || lineChars_ >= kMaxLineChars) {
            parts << QString();
            lineChars_ = 0;
            if (afterCR_) continue;
        }
        parts.last() += c;
        ++lineChars_;
    }
    return parts;
}

void TTelnetLineSplitter::Reset() {
    afterCR_ = false;
    lineChars_ = 0;
}

}  // namespace zelk
