#include "ui/selrunmodew.h"

#include "core/msgtext.h"
#include "lang/translateform.h"
#include "ui/radiogroup.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace zelk {

namespace {

// Entry i is device type i + 1.
const char* const kEntryKeys[] = {"msg_runmode_zelkrtclient", "msg_runmode_zelkrtserver",
                                  "msg_runmode_zelkquorixclient", "msg_runmode_zelkquorixserver",
                                  "msg_runmode_zelkudpbroadcast"};

}  // namespace

Tselrunmodew::Tselrunmodew(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint),
      modes_(new TRadioGroup(this)), ok_(new QPushButton(this)) {
    setObjectName(QStringLiteral("selrunmodew"));
    setWindowTitle(QStringLiteral("选择工作模式"));
    modes_->setObjectName(QStringLiteral("UISelRumMode"));
    modes_->setTitle(QStringLiteral("选择ZELK虚拟串口软件的工作模式"));
    modes_->setRadioItems({QStringLiteral("运行在Server模式的串口服务器（ZELK运行在Client模式）"),
                           QStringLiteral("运行在Client模式的串口服务器（ZELK运行在Server模式）"),
                           QStringLiteral("Quorix以太网控制器的Server模式（ZELK运行在主模式）"),
                           QStringLiteral("Quorix以太网控制器的Client模式（ZELK运行在从模式）"),
                           QStringLiteral("UDP广播模式")});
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
    resize(424, 216);

    TranslateForm(this);
    QStringList entries;
    for (const char* key : kEntryKeys) entries << GetMsgText(QString::fromLatin1(key));
    // Without a language file every text is empty: the built-in entries stay.
    if (!entries.join(QString()).isEmpty()) modes_->setRadioItems(entries);
}

TDevtype Tselrunmodew::SelDevtype() const {
    const int i = modes_->ItemIndex();
    // The dialog always has an answer: no selection counts as the first entry.
    return static_cast<TDevtype>((i < 0 ? 0 : i) + 1);
}

void Tselrunmodew::SetSelDevtype(TDevtype type) {
    modes_->SetItemIndex(type == dt_none ? 0 : static_cast<int>(type) - 1);
}

void Tselrunmodew::reject() {
    // Escape and the window manager's close do not end the dialog: a mode must be chosen.
}

void Tselrunmodew::closeEvent(QCloseEvent* e) {
    if (result() == QDialog::Accepted || !isVisible()) e->accept();
    else e->ignore();
}

}  // namespace zelk
