#pragma once
// The run-mode dialog of the first start and of "select working mode": which kind of device
// dorvek works with. It cannot be closed without an answer (no close box, Escape ignored), so
// it always yields one of the five device types. Shown modally; main thread only.

#include "core/types.h"

#include <QDialog>

class QPushButton;

namespace zelk {

class TRadioGroup;

class Tselrunmodew : public QDialog {
    Q_OBJECT
public:
    explicit Tselrunmodew(QWidget* parent = nullptr);

    // The chosen entry's device type (dt_rts .. dt_udpbroadcast). Setting dt_none selects the
    // first entry.
    TDevtype SelDevtype() const;
    void SetSelDevtype(TDevtype type);

    TRadioGroup* UISelRumMode() const { return modes_; }
    QPushButton* BitBtn1() const { return ok_; }

    void reject() override;

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    TRadioGroup* modes_;
    QPushButton* ok_;
};

}  // namespace zelk
