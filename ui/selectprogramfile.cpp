/*
 * Asks for a program file through whichever picker is installed, with the file dialog as the
 * fallback, and splits the answer into folder and full path.
 */
#include "ui/selectprogramfile.h"

#include "core/msgtext.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

namespace zelk {

namespace {

bool FileDialogPicker(const QString& startDir, QString& file, QWidget* parent) {
    QFileDialog dlg(parent);
    dlg.setFileMode(QFileDialog::ExistingFile);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    dlg.setDirectory(startDir);
    dlg.setNameFilters({GetMsgText(QStringLiteral("msg_filterallfiles")), GetMsgText(QStringLiteral("msg_filterscripts"))});
    dlg.setOption(QFileDialog::ReadOnly, true);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return false;
    file = dlg.selectedFiles().constFirst();
    return true;
}

ProgramFilePicker& Picker() {
    static ProgramFilePicker picker;
    return picker;
}

}  // namespace

ProgramFilePicker SetProgramFilePicker(ProgramFilePicker picker) {
    // With nothing installed the file dialog itself is returned, so the result is always callable
    // and can be handed back later to restore the former state.
    ProgramFilePicker old = Picker() ? Picker() : ProgramFilePicker(FileDialogPicker);
    Picker() = std::move(picker);
    return old;
}

bool SelectProgramFile(const QString& startDir, QString& dir, QString& file, QWidget* parent) {
    const QString start = startDir.isEmpty() ? QDir::homePath() : startDir;
    QString chosen;
    const bool ok = Picker() ? Picker()(start, chosen, parent) : FileDialogPicker(start, chosen, parent);
    // `dir` and `file` are written only below this point, so a cancelled choice leaves the
    // caller's values alone.
    if (!ok || chosen.isEmpty()) return false;
    file = QFileInfo(chosen).absoluteFilePath();
    dir = QFileInfo(file).absolutePath();
    return true;
}

}  // namespace zelk
