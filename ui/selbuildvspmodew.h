#pragma once
// The build-mode dialog of the run-mode selection: search the network for devices or create
// the device type's default ports. Closing it without OK answers with the selection as it
// stands. Shown modally; main thread only.

#include "core/types.h"
#include "ui/choicedialog.h"

namespace zelk {

class Tselbuildvspmodew : public TChoiceDialog {
    Q_OBJECT
public:
    explicit Tselbuildvspmodew(QWidget* parent = nullptr);

    // Entry 0 bvm_muster, entry 1 bvm_defvsp, no selection bvm_none.
    TBuildVSPMode SelBulidvspmode() const;

    TRadioGroup* UI_SelBuildvspmode() const { return Choices(); }
};

}  // namespace zelk
