/*
 * Formats tracked blocks as text and keeps the lines of a view. The text of a line is fixed when
 * it is built; escaping for display is a separate step, so the stored text and bytes stay as they
 * were. New lines enter at the front and old ones leave at the back.
 */
#include "track/tracklines.h"

#include <QLocale>

namespace zelk {

QString TrackHexText(const QByteArray& data) { return QString::fromLatin1(data.toHex().toUpper()); }

QString TrackTimeText(const QTime& time) {
    QString format = QLocale::system().timeFormat(QLocale::LongFormat);
    // In a Qt time format, t stands for the time zone.
    format.remove(QLatin1Char('t'));
    return time.toString(format.trimmed());
}

QString TrackLineText(const QTime& time, const QByteArray& data, bool raw) {
    return QStringLiteral("时戳(") + TrackTimeText(time) + QStringLiteral("):") +
           (raw ? QString::fromLatin1(data) : TrackHexText(data));
}

QString TrackShownText(const QString& line) {
    QString out;
    out.reserve(line.size());
    for (const QChar c : line) {
        const char16_t u = c.unicode();
        // Tabs pass unchanged. An escape character becomes \x1B: toUpper applies to the digits
        // alone.
        if (u == u'\\') out += QStringLiteral("\\\\");
        else if (u == u'\r') out += QStringLiteral("\\r");
        else if (u == u'\n') out += QStringLiteral("\\n");
        else if ((u < 0x20 && u != u'\t') || u == 0x7F) out += QStringLiteral("\\x") + QString::number(unsigned(u), 16).rightJustified(2, QLatin1Char('0')).toUpper();
        else out += c;
    }
    return out;
}

void TTrackLines::Insert(std::vector<Line> added) {
    for (Line& l : added) lines_.push_front(std::move(l));
}

int TTrackLines::Trim(int limit) {
    const int keep = std::max(limit, 0);
    int removed = 0;
    while (Count() > keep) {
        lines_.pop_back();
        ++removed;
    }
    return removed;
}

QByteArray TTrackLines::Bytes() const {
    QByteArray out;
    // Walking from the back restores the order of arrival.
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) out += it->data;
    return out;
}

}  // namespace zelk
