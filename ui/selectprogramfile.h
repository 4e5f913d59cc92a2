#pragma once
// Asking the user for a program file. The file dialog is reached through a replaceable
// picker, so that tests (and anything without a display) answer it without a window.
// Main thread only.

#include <QString>
#include <functional>

class QWidget;

namespace zelk {

// Open-file dialog starting in `startDir` (empty: the user's home). On OK `dir` is the chosen
// file's folder (no trailing separator) and `file` its full path; false when cancelled.
bool SelectProgramFile(const QString& startDir, QString& dir, QString& file, QWidget* parent = nullptr);

// What SelectProgramFile runs: the start folder in, the chosen full path out (false: none).
using ProgramFilePicker = std::function<bool(const QString& startDir, QString& file, QWidget* parent)>;
// Installs `picker` (empty: the file dialog again). Returns the one it replaces.
ProgramFilePicker SetProgramFilePicker(ProgramFilePicker picker);

}  // namespace zelk
