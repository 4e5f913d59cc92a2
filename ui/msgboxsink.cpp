/*
 * Shows messages and questions as modal boxes, each built on the stack and run with exec(), so a
 * call returns only after the user has answered. ReportRaised goes through ShowMessage.
 */
#include "ui/msgboxsink.h"

#include "core/msgtext.h"

#include <QMessageBox>

namespace zelk {

TMsgBoxSink::TMsgBoxSink(bool reportsRaisedErrors, QWidget* parent)
    : reportsRaised_(reportsRaisedErrors), parent_(parent) {}

void TMsgBoxSink::ShowMessage(const TMsgData& msg, const QString& title) {
    // parent_ turns null when its widget is destroyed; the box then opens without a parent.
    QMessageBox box(msg.Kind == MsgKind::Error ? QMessageBox::Critical : QMessageBox::Information, title,
                    msg.Text, QMessageBox::Ok, parent_);
    box.exec();
}

bool TMsgBoxSink::AskYesNo(const QString& text, const QString& title, uint32_t) {
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Yes | QMessageBox::No, parent_);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void TMsgBoxSink::ReportRaised(const QString& text) {
    ShowMessage({text, QString(), QString(), true, MsgKind::Error}, GetMsgText(QStringLiteral("fmt_error_title")));
}

}  // namespace zelk
