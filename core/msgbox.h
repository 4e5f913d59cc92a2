#pragma once
// Message boxes: every user-visible error, notice and question goes through here.
//
// The boxes are drawn by a sink. The default sink writes one line per message on stderr
// (headless and service runs; journald keeps it) and answers every question with No. The
// desktop window installs its own sink with modal boxes. Call from the main thread; the
// stderr sink also tolerates other threads.

#include <QString>
#include <cstdint>
#include <memory>

namespace zelk {

enum class MsgKind : uint8_t { Error = 0, Information = 1 };

// One message for a box.
struct TMsgData {
    QString Text;
    QString Source;   // class name of the reporter; carried, not shown
    QString Extra;    // not used
    bool Raise = false;
    MsgKind Kind = MsgKind::Error;
};

class MsgBoxSink {
public:
    virtual ~MsgBoxSink() = default;
    virtual void ShowMessage(const TMsgData& msg, const QString& title) = 0;
    // True only for Yes. `flags` are extra box flags, normally 0.
    virtual bool AskYesNo(const QString& text, const QString& title, uint32_t flags) = 0;
    // True when the application itself reports an error that escapes to it (the desktop's
    // default error report), so a raised error must not be shown twice.
    virtual bool ReportsRaisedErrors() const = 0;
};

// The stderr sink: "[error] <title>: <text>", one line, line breaks folded into blanks.
class StderrMsgBoxSink : public MsgBoxSink {
public:
    void ShowMessage(const TMsgData& msg, const QString& title) override;
    bool AskYesNo(const QString& text, const QString& title, uint32_t flags) override;
    bool ReportsRaisedErrors() const override { return false; }
};

// Installs `sink` (null: back to the stderr sink). Returns the one it replaces.
std::shared_ptr<MsgBoxSink> SetMsgBoxSink(std::shared_ptr<MsgBoxSink> sink);
std::shared_ptr<MsgBoxSink> CurrentMsgBoxSink();

// Error box titled with fmt_error_title. With `raise` the running operation is aborted: the
// box is shown first in a service run or when no one else reports escaped errors, then
// ZelkError(text) is thrown, so a desktop run shows the text exactly once.
void ShowErrorMsg(const QString& text, const QString& source = QString(), bool raise = false);

// Information box titled with fmt_normal_title.
void ShowInfoMsg(const QString& text, const QString& source = QString());

// Yes/No question with the given title (may be empty); true only for Yes.
bool AskYesNo(const QString& text, const QString& title = QString(), uint32_t flags = 0);

}  // namespace zelk
