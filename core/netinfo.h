#pragma once
// The machine's own IPv4 addresses.

#include <QString>
#include <QStringList>

namespace zelk {

// Empties `list` and fills it with the IPv4 addresses of the interfaces that are up, one per
// line, in interface order with loopback addresses last. False for a null list or when the
// interfaces cannot be read.
bool GetLocalIPList(QStringList* list);

// The first address of GetLocalIPList; false when there is none.
bool GetFirstLocalIP(QString& text);

}  // namespace zelk
