#include "ui/selbuildvspmodew.h"

#include "core/msgtext.h"
#include "lang/translateform.h"
#include "ui/radiogroup.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelk {

Tselbuildvspmodew::Tselbuildvspmodew(QWidget* parent)
    : QDialog(parent), modes_(new TRadioGroup(this)), ok_(new QPushButton(this)) {
    setObjectName(QStringLiteral("selbuildvspmodew"));
    setWindowTitle(QStringLiteral("选择建立虚拟串口的方式"));
    modes_->setObjectName(QStringLiteral("UI_SelBuildvspmode"));
    modes_->setTitle(QStringLiteral("建立虚拟串口的方式"));
    modes_->setRadioItems({QStringLiteral("搜索网络中的设备"), QStringLiteral("建立默认的虚拟串口")});
    modes_->SetItemIndex(0);
    ok_->setObjectName(QStringLiteral("BitBtn1"));
    ok_->setText(QStringLiteral("确定"));
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(modes_);
    layout->addLayout(buttons);
    resize(364, 241);

    TranslateForm(this);
    const QStringList entries{GetMsgText(QStringLiteral("msg_usedevscan")),
                              GetMsgText(QStringLiteral("msg_createdefvcom"))};
    // Without a language file every text is empty: the built-in entries stay.
    if (!entries.join(QString()).isEmpty()) modes_->setRadioItems(entries);
}

TBuildVSPMode Tselbuildvspmodew::SelBulidvspmode() const {
    switch (modes_->ItemIndex()) {
    case 0: return bvm_muster;
    case 1: return bvm_defvsp;
    default: return bvm_none;
    }
}

}  // namespace zelk
