#pragma once
// The system's serial ports and the choice of free port names.
//
// The system's serial ports are the serial ttys of the machine, by their kernel names (those
// under /sys/class/tty with a device behind them, such as ttyS0 or ttyUSB0), plus the entries
// of VSPDir that are ttys or links to ttys (the virtual ports of this and other programs).
// A name that is not a plain port name (IsPlainPortName) is never a system port and is never
// turned into a path. IsSystemComPort and IsVSPSectionKey may be called from any thread.

#include "core/types.h"

#include <QString>
#include <QStringList>

namespace zelk {

// Appends the system's serial port names to `list` (no duplicates among those appended);
// true when `list` is not empty afterwards.
bool GetSystemComPorts(QStringList& list);

// Whether `name` is one of the system's serial ports now, letter case ignored.
bool IsSystemComPort(const QString& name);

// Removes VSPDir/`name` when it is a link to a pseudo-terminal (also one that is gone), the
// entry a virtual port leaves behind. Never removes a device node, a file or any other link.
// True when no such link is there any more; false when the entry was refused or stays.
bool DeleteSystemComPort(const QString& name);

// Whether section "VSP" of GConfig has a line with a non-empty value whose name equals
// `name` exactly (letter case counts).
bool IsVSPSectionKey(const QString& name);

bool IsComNameUsed(const QString& name);

// The first of COM1 ... COM2048 that is neither a system port nor a key of section "VSP";
// false when all are taken.
bool GetFreeComName(QString& name);

// The first of COM1 ... COM2048 that is not a system port, stored in info.SerialName;
// false when all are taken (section "VSP" is not consulted).
bool AssignFreeComName(TVSPInfo& info);

}  // namespace zelk
