#pragma once
// The build-mode dialog of the run-mode selection: search the network for devices or create
// the device type's default ports. Closing it without OK answers with the selection as it
// stands. Shown modally; main thread only.

#include "core/types.h"

#include <QDialog>

class QPushButton;

namespace zelk {

class TRadioGroup;

class Tselbuildvspmodew : public QDialog {
    Q_OBJECT
public:
    explicit Tselbuildvspmodew(QWidget* parent = nullptr);

    // Entry 0 bvm_muster, entry 1 bvm_defvsp, no selection bvm_none.
    TBuildVSPMode SelBulidvspmode() const;

    TRadioGroup* UI_SelBuildvspmode() const { return modes_; }
    QPushButton* BitBtn1() const { return ok_; }

private:
    TRadioGroup* modes_;
    QPushButton* ok_;
};

}  // namespace zelk
