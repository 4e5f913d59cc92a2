#pragma once
// Starting other programs: the bound programs and anything the user asks for.
// Programs are started directly, never through a shell, so no character of a path or an
// argument is interpreted. Main thread.

#include <QString>
#include <QStringList>

namespace zelk {

// Starts `file` detached with `args`, in the folder that holds it. False for an empty name or
// when the program cannot be started (missing, not executable).
bool RunProgram(const QString& file, const QStringList& args = {});

// Starts every program listed in section "bindapp" of GConfig (the part after the first "="
// of each line, blank values skipped), in order. A program that does not start is reported
// with msg_runbindappfalse as an information box and the next one is tried. Returns how many
// started.
int RunBoundApps();

}  // namespace zelk
