#pragma once
// The program's icon (window, tray, about box): drawn, so it is sharp at every size and
// device pixel ratio.

#include <QIcon>

namespace zelk {

QIcon AppIcon();

}  // namespace zelk
