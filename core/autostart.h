#pragma once
// Start with the session: an XDG autostart entry "ZELK.desktop" for the current user.

#include <QString>
#include <QStringList>

namespace zelk {

// $XDG_CONFIG_HOME (when set and absolute, else ~/.config) + "/autostart/ZELK.desktop".
QString AutoStartEntryPath();

// The Exec value that runs `program` with `args`: every argument quoted and escaped as the
// desktop entry format asks, so blanks, quotes, "$", "`", "\" and "%" in paths survive.
// Empty when an argument holds a control character, which the format cannot carry.
QString DesktopExecLine(const QString& program, const QStringList& args);

// On: writes the entry that starts the running program (with --home when its home is not
// the program's folder), creating the folder when missing. Off: removes the entry.
// True when the entry is as asked afterwards; failures change nothing else.
bool SetAutoStart(bool on);

}  // namespace zelk
