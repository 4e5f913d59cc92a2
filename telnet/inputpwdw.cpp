/*
 * Builds the password dialog in code; its buttons only set the dialog result, and the caller
 * fetches the text through Password() while the dialog still exists.
 */
#include "telnet/inputpwdw.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelk {

Tinputpwdw::Tinputpwdw(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("inputpwdw"));
    setWindowTitle(QStringLiteral("执行命令"));

    Label1 = new QLabel(QStringLiteral("请输入口令"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    QPalette pal = Label1->palette();
    pal.setColor(QPalette::WindowText, Qt::blue);
    Label1->setPalette(pal);

    Edit1 = new QLineEdit(this);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setEchoMode(QLineEdit::Password);
    // The field itself enforces the limit, so Password() needs no length check.
    Edit1->setMaxLength(kMaxPassword);
    Label1->setBuddy(Edit1);

    BitBtn1 = new QPushButton(QStringLiteral("确定"), this);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    // Enter pressed in the field acts as this button and accepts the dialog.
    BitBtn1->setDefault(true);
    BitBtn2 = new QPushButton(QStringLiteral("放弃"), this);
    BitBtn2->setObjectName(QStringLiteral("BitBtn2"));
    connect(BitBtn1, &QPushButton::clicked, this, &QDialog::accept);
    connect(BitBtn2, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(BitBtn1);
    buttons->addWidget(BitBtn2);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Label1);
    layout->addWidget(Edit1);
    layout->addLayout(buttons);
    // Ties the dialog to its size hint, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

// The text is returned after a cancel too, so the dialog result has to be checked first.
QString Tinputpwdw::Password() const { return Edit1->text(); }

}  // namespace zelk
