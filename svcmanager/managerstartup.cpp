/*
 * Fills the callbacks of the start sequence with the manager's own: each lambda passes one step on
 * to the language chooser, the run-mode dialogs or the extension library.
 */
#include "svcmanager/managerstartup.h"

#include "lang/languagechooser.h"
#include "sync/linesyncimpl.h"
#include "transport/extlib.h"
#include "ui/runmodedialogs.h"

namespace zelk {

RunModeQuestions ManagerRunModeQuestions(QWidget* parent) {
    RunModeQuestions ask = DialogRunModeQuestions(parent);
    // Answers without a dialog; the other questions stay as DialogRunModeQuestions made them.
    ask.askBuildMode = [] { return bvm_defvsp; };
    return ask;
}

StartupHooks ManagerStartupHooks(std::function<void(const QString&)> report) {
    StartupHooks hooks;
    hooks.chooseLanguage = [] { ChooseLanguageInteractively(); };
    hooks.chooseRunMode = [](TRunMode& mode) { return ChooseRunMode(mode, ManagerRunModeQuestions()); };
    InstallLineSync(hooks);
    hooks.loadExtension = [report](const QString& folder, const QString& name) {
        QString why;
        const bool loaded = extlib::Load(folder, name, &why);
        // `report` may be empty; the failed load is still returned.
        if (!loaded && report) report(why);
        return loaded;
    };
    hooks.freeExtension = [] { extlib::Unload(); };
    return hooks;
}

}  // namespace zelk
