/*
 * Lays out a titled radio group above an OK button that accepts the dialog. Derived dialogs pass
 * built-in entries to the constructor and may swap in message texts afterwards with
 * UseMessageEntries.
 */
#include "ui/choicedialog.h"

#include "core/msgtext.h"
#include "ui/radiogroup.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace zelk {

TChoiceDialog::TChoiceDialog(QWidget* parent, Qt::WindowFlags flags, const QString& groupName,
                             const QString& title, const QStringList& entries)
    : QDialog(parent, flags), group_(new TRadioGroup(this)), ok_(new QPushButton(this)) {
    group_->setObjectName(groupName);
    group_->setTitle(title);
    group_->setRadioItems(entries);
    // Needs the entries in place first, so it follows setRadioItems.
    group_->SetItemIndex(0);
    ok_->setObjectName(QStringLiteral("BitBtn1"));
    ok_->setText(QStringLiteral("确定"));
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group_);
    layout->addLayout(buttons);
}

void TChoiceDialog::UseMessageEntries(const QStringList& keys) {
    QStringList entries;
    for (const QString& key : keys) entries << GetMsgText(key);
    // The joined text is empty only if every lookup came back empty; a single text found replaces
    // the whole set.
    if (!entries.join(QString()).isEmpty()) group_->setRadioItems(entries);
}

void TChoiceDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Looks the checked button up at each show, so a choice changed since the last one gets the
    // focus.
    for (QRadioButton* r : group_->findChildren<QRadioButton*>())
        if (r->isChecked()) {
            r->setFocus();
            break;
        }
}

}  // namespace zelk
