#include "ui/selrunmodew.h"

#include "lang/translateform.h"
#include "ui/radiogroup.h"

#include <QCloseEvent>

namespace zelk {

Tselrunmodew::Tselrunmodew(QWidget* parent)
    : TChoiceDialog(parent,
                    Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint |
                        Qt::WindowMaximizeButtonHint,
                    QStringLiteral("UISelRumMode"), QStringLiteral("选择ZELK虚拟串口软件的工作模式"),
                    {QStringLiteral("运行在Server模式的串口服务器（ZELK运行在Client模式）"),
                     QStringLiteral("运行在Client模式的串口服务器（ZELK运行在Server模式）"),
                     QStringLiteral("Quorix以太网控制器的Server模式（ZELK运行在主模式）"),
                     QStringLiteral("Quorix以太网控制器的Client模式（ZELK运行在从模式）"),
                     QStringLiteral("UDP广播模式")}) {
    setObjectName(QStringLiteral("selrunmodew"));
    setWindowTitle(QStringLiteral("选择工作模式"));
    resize(424, 216);
    TranslateForm(this);
    // Entry i is device type i + 1.
    UseMessageEntries({QStringLiteral("msg_runmode_zelkrtclient"), QStringLiteral("msg_runmode_zelkrtserver"),
                       QStringLiteral("msg_runmode_zelkquorixclient"), QStringLiteral("msg_runmode_zelkquorixserver"),
                       QStringLiteral("msg_runmode_zelkudpbroadcast")});
}

TDevtype Tselrunmodew::SelDevtype() const {
    const int i = UISelRumMode()->ItemIndex();
    // The dialog always has an answer: no selection counts as the first entry.
    return static_cast<TDevtype>((i < 0 ? 0 : i) + 1);
}

void Tselrunmodew::SetSelDevtype(TDevtype type) {
    UISelRumMode()->SetItemIndex(type == dt_none ? 0 : static_cast<int>(type) - 1);
}

void Tselrunmodew::reject() {
    // Escape and the window manager's close do not end the dialog: a mode must be chosen.
}

void Tselrunmodew::closeEvent(QCloseEvent* e) {
    if (isVisible()) e->ignore();
    else e->accept();
}

}  // namespace zelk
