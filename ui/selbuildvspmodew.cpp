/*
 * Sets up the shared choice dialog with two entries and turns the checked one into a build mode.
 * The entry order in the constructor and the case numbers in SelBulidvspmode must stay in step.
 */
#include "ui/selbuildvspmodew.h"

#include "lang/translateform.h"
#include "ui/radiogroup.h"

namespace zelk {

Tselbuildvspmodew::Tselbuildvspmodew(QWidget* parent)
    : TChoiceDialog(parent, Qt::Dialog, QStringLiteral("UI_SelBuildvspmode"), QStringLiteral("建立虚拟串口的方式"),
                    {QStringLiteral("搜索网络中的设备"), QStringLiteral("建立默认的虚拟串口")}) {
    setObjectName(QStringLiteral("selbuildvspmodew"));
    setWindowTitle(QStringLiteral("选择建立虚拟串口的方式"));
    resize(364, 241);
    TranslateForm(this);
    UseMessageEntries({QStringLiteral("msg_usedevscan"), QStringLiteral("msg_createdefvcom")});
}

TBuildVSPMode Tselbuildvspmodew::SelBulidvspmode() const {
    switch (UI_SelBuildvspmode()->ItemIndex()) {
    case 0: return bvm_muster;
    case 1: return bvm_defvsp;
    // ItemIndex is -1 when nothing is checked.
    default: return bvm_none;
    }
}

}  // namespace zelk
