#pragma once
// The lines of one tracking view: the text of each block as it arrived and its bytes, newest
// first, bounded by the view's line limit. Pure data; the window's thread owns it.

#include "track/trackfeed.h"

#include <QByteArray>
#include <QString>
#include <QTime>
#include <deque>
#include <vector>

namespace zelk {

// Every byte as two upper-case hex digits, no separators: 01 0A FF -> "010AFF".
QString TrackHexText(const QByteArray& data);
// "时戳(<time>):" and the block as hex or, `raw`, as its bytes (one character per byte).
QString TrackLineText(const QTime& time, const QByteArray& data, bool raw);
// The time of day in the system's long time format, without the time zone.
QString TrackTimeText(const QTime& time);
// `line` as a view shows it on one line, whatever the font: CR, LF and the other control
// characters as \r, \n, \xHH, and a backslash as \\ so that the notation stays unambiguous.
QString TrackShownText(const QString& line);

class TTrackLines {
public:
    struct Line {
        QString text;
        QByteArray data;
    };

    // Puts `added` (oldest first) on top, the last of them topmost.
    void Insert(std::vector<Line> added);
    // Removes the oldest lines beyond `limit` (negative counts as 0); returns how many.
    int Trim(int limit);
    void Clear() { lines_.clear(); }
    int Count() const { return static_cast<int>(lines_.size()); }
    // Newest first.
    const std::deque<Line>& Lines() const { return lines_; }
    // The bytes of all lines, oldest first: the stream as far as the view holds it.
    QByteArray Bytes() const;

private:
    std::deque<Line> lines_;
};

}  // namespace zelk
