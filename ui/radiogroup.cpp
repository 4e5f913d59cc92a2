#include "ui/radiogroup.h"

#include <QButtonGroup>
#include <QRadioButton>
#include <QVBoxLayout>

namespace zelk {

TRadioGroup::TRadioGroup(QWidget* parent)
    : QGroupBox(parent), group_(new QButtonGroup(this)), layout_(new QVBoxLayout(this)) {
    connect(group_, &QButtonGroup::idToggled, this, [this](int id, bool on) {
        if (on) emit itemIndexChanged(id);
    });
}

void TRadioGroup::setRadioItems(const QStringList& items) {
    const int keep = ItemIndex();
    // The buttons stay unnamed: the translator reads the entries from the property, not from
    // the buttons.
    for (QAbstractButton* b : group_->buttons()) {
        group_->removeButton(b);
        delete b;
    }
    items_ = items;
    for (int i = 0; i < items_.size(); ++i) {
        auto* b = new QRadioButton(items_[i], this);
        group_->addButton(b, i);
        layout_->addWidget(b);
    }
    SetItemIndex(keep);
}

int TRadioGroup::ItemIndex() const { return group_->checkedId(); }

void TRadioGroup::SetItemIndex(int index) {
    if (QAbstractButton* b = group_->button(index)) {
        b->setChecked(true);
        return;
    }
    if (QAbstractButton* b = group_->checkedButton()) {
        // An exclusive group refuses to uncheck its last button.
        group_->setExclusive(false);
        b->setChecked(false);
        group_->setExclusive(true);
        emit itemIndexChanged(-1);
    }
}

}  // namespace zelk
