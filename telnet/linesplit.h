#pragma once
// Where received text lands in the console view. The text up to the first CR continues the
// view's last line; each CR starts a new line and the text after it goes there; an LF right
// after a CR is dropped, any other LF stays in its line. The state carries over from one piece
// to the next, so CR and LF in two reads count as one line end. A line reaching
// kMaxLineChars goes on in a new line, so a device that never ends a line cannot make one
// line without bound. Not synchronised.

#include <QString>
#include <QStringList>

namespace zelk {

class TTelnetLineSplitter {
public:
    static constexpr int kMaxLineChars = 4096;

    // The parts of `text`: the first continues the last line, every further one starts a new
    // line (so there are as many further parts as line ends). Always at least one part.
    QStringList Split(const QString& text);
    // A fresh view (or a line added to it by someone else): no CR pending, an empty last line.
    void Reset();

private:
    bool afterCR_ = false;
    int lineChars_ = 0;
};

}  // namespace zelk
