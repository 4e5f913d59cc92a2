#include "ui/runmodedialogs.h"

#include "ui/selbuildvspmodew.h"
#include "ui/selrunmodew.h"

#include <QPointer>

namespace zelk {

RunModeQuestions DialogRunModeQuestions(QWidget* parent) {
    QPointer<QWidget> owner(parent);
    RunModeQuestions ask;
    ask.askDeviceType = [owner] {
        Tselrunmodew dlg(owner);
        dlg.SetSelDevtype(dt_none);
        // A stop signal closes the dialog with kDialogStopped: that is no answer.
        if (dlg.exec() == kDialogStopped) return dt_none;
        return dlg.SelDevtype();
    };
    ask.askBuildMode = [owner] {
        Tselbuildvspmodew dlg(owner);
        if (dlg.exec() == kDialogStopped) return bvm_none;
        // Closed without OK: the selection as it stands.
        return dlg.SelBulidvspmode();
    };
    return ask;
}

}  // namespace zelk
