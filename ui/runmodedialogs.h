#pragma once
// The run-mode questions of the first start and of "select working mode", asked with the
// run-mode and the build-mode dialog. Main thread only.

#include "core/startup.h"

class QWidget;

namespace zelk {

// The result a dialog gets when a stop signal closes it: never taken as an answer.
constexpr int kDialogStopped = -1;

// Each question shows its dialog modally (parented to `parent`, may be null) and frees it.
RunModeQuestions DialogRunModeQuestions(QWidget* parent = nullptr);

}  // namespace zelk
