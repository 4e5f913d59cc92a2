/*
 * Passes errors, notices and questions to the one installed sink, falling back to stderr when none
 * is set. The public functions fetch a shared pointer under gSinkMu and call the sink after
 * releasing it, so a modal box does not block the lock. Titles of errors and notices come from the
 * language file. A raised error leaves ShowErrorMsg as a ZelkError, so code after such a call does
 * not run.
 */
#include "core/msgbox.h"

#include "core/error.h"
#include "core/globals.h"
#include "core/msgtext.h"

#include <cstdio>
#include <mutex>

namespace zelk {

namespace {

std::mutex gSinkMu;
std::shared_ptr<MsgBoxSink> gSink;

QString OneLine(QString s) {
    for (QChar& c : s)
        if (c.unicode() < ' ') c = QLatin1Char(' ');
    return s;
}

// The arguments are inserted in a single pass, so a "%1" inside the message text is printed as it
// stands. The finished line goes out in one locked write, which keeps lines from different threads
// apart.
void WriteLine(const char* kind, const QString& title, const QString& text, const char* tail) {
    static std::mutex mu;
    const QString t = OneLine(title);
    const QByteArray line = QStringLiteral("[%1] %2%3%4\n")
                                .arg(QLatin1String(kind), t.isEmpty() ? QString() : t + QStringLiteral(": "),
                                     OneLine(text), QLatin1String(tail))
                                .toUtf8();
    std::lock_guard lock(mu);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

}  // namespace

void StderrMsgBoxSink::ShowMessage(const TMsgData& msg, const QString& title) {
    WriteLine(msg.Kind == MsgKind::Error ? "error" : "information", title, msg.Text, "");
}

bool StderrMsgBoxSink::AskYesNo(const QString& text, const QString& title, uint32_t) {
    // Nobody can answer: a question that would change something is declined.
    WriteLine("question", title, text, " -> No");
    return false;
}

// The returned sink is never null, so a caller can restore the earlier state by passing it back
// in.
std::shared_ptr<MsgBoxSink> SetMsgBoxSink(std::shared_ptr<MsgBoxSink> sink) {
    std::lock_guard lock(gSinkMu);
    std::shared_ptr<MsgBoxSink> old = gSink ? gSink : std::make_shared<StderrMsgBoxSink>();
    gSink = std::move(sink);
    return old;
}

std::shared_ptr<MsgBoxSink> CurrentMsgBoxSink() {
    std::lock_guard lock(gSinkMu);
    // Created on demand, also after a null sink was installed. The caller's copy keeps a sink
    // alive even if it is replaced meanwhile.
    if (!gSink) gSink = std::make_shared<StderrMsgBoxSink>();
    return gSink;
}

void ShowErrorMsg(const QString& text, const QString& source, bool raise) {
    const auto sink = CurrentMsgBoxSink();
    TMsgData msg{text, source, QString(), raise, MsgKind::Error};
    // Only one case skips the box: a raised error outside service mode whose sink reports escaped
    // errors itself.
    if (!raise || IsServiceMode() || !sink->ReportsRaisedErrors())
        sink->ShowMessage(msg, GetMsgText(QStringLiteral("fmt_error_title")));
    if (raise) throw ZelkError(text);
}

void ShowInfoMsg(const QString& text, const QString& source) {
    TMsgData msg{text, source, QString(), false, MsgKind::Information};
    CurrentMsgBoxSink()->ShowMessage(msg, GetMsgText(QStringLiteral("fmt_normal_title")));
}

bool AskYesNo(const QString& text, const QString& title, uint32_t flags) {
    return CurrentMsgBoxSink()->AskYesNo(text, title, flags);
}

}  // namespace zelk
