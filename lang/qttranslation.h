#pragma once
// Qt's own texts (the buttons of message boxes, the file dialog) in the language of the active
// language file: its key "QtLocale" in "Language_Global" (for example zh_CN) names the Qt
// translation to load. Optional; read without write-back. Main thread, once after the start.

namespace zelk {

// True when a Qt translation was installed.
bool InstallQtTranslation();

}  // namespace zelk
