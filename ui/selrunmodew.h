#pragma once
// The run-mode dialog of the first start and of "select working mode": which kind of device
// dorvek works with. It cannot be closed without an answer (no close box, Escape ignored), so
// it always yields one of the five device types. Shown modally; main thread only.

#include "core/types.h"
#include "ui/choicedialog.h"

namespace zelk {

class Tselrunmodew : public TChoiceDialog {
    Q_OBJECT
public:
    explicit Tselrunmodew(QWidget* parent = nullptr);

    // The chosen entry's device type (dt_rts .. dt_udpbroadcast). Setting dt_none selects the
    // first entry.
    TDevtype SelDevtype() const;
    void SetSelDevtype(TDevtype type);

    TRadioGroup* UISelRumMode() const { return Choices(); }

    void reject() override;

protected:
    void closeEvent(QCloseEvent* e) override;
};

}  // namespace zelk
