#pragma once
// The desktop's message boxes: modal QMessageBoxes for every error, notice and question of
// core/msgbox.h. Install with SetMsgBoxSink. Main thread only.

#include "core/msgbox.h"

#include <QPointer>
#include <QWidget>

namespace zelk {

class TMsgBoxSink : public MsgBoxSink {
public:
    // `reportsRaisedErrors`: true only when the application catches the errors that escape an
    // operation and shows them (ReportRaised); ShowErrorMsg then leaves the box to that report,
    // so the user sees the text once. `parent` (may be null) owns the boxes while they show.
    explicit TMsgBoxSink(bool reportsRaisedErrors = false, QWidget* parent = nullptr);

    void ShowMessage(const TMsgData& msg, const QString& title) override;
    // Yes and No, No the default and the answer to Escape.
    bool AskYesNo(const QString& text, const QString& title, uint32_t flags) override;
    bool ReportsRaisedErrors() const override { return reportsRaised_; }

    // The report of an error that escaped an operation: an error box with its text.
    void ReportRaised(const QString& text);

private:
    bool reportsRaised_;
    QPointer<QWidget> parent_;
};

}  // namespace zelk
