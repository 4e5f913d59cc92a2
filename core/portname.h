#pragma once
// Virtual port names and the folder their links live in.

#include <QString>

namespace zelk {

// A port name is a plain file name: letters, digits, "_", "-", "."; not "." or ".."; at most
// 64 characters. Anything else is never turned into a path.
bool IsPlainPortName(const QString& name);

// GlobalSet VSPDir (default "/dev"); a relative value is taken relative to GAppPath.
// No trailing slash.
QString VSPDirPath();

}  // namespace zelk
