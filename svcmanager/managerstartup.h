#pragma once
// The start of the manager's window: the main program's start sequence with the manager's own
// run-mode question. Main thread only.

#include "core/startup.h"

class QWidget;

namespace zelk {

// Only the run-mode dialog is shown; the device type's default mappings are always taken,
// as the manager has no discovery to build mappings from.
RunModeQuestions ManagerRunModeQuestions(QWidget* parent = nullptr);

// The hooks for LoadGlobalConfig: the language chooser, ManagerRunModeQuestions, the
// extension library (a failure goes to `report`) and the parameter-sync worker.
StartupHooks ManagerStartupHooks(std::function<void(const QString&)> report);

}  // namespace zelk
