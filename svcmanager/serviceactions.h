#pragma once
// What the service manager does to ZELKService, shared by its window and its command line.

#include "service/serviceregistry.h"

#include <QString>

namespace zelk {

// The main program as the manager expects it: `dorvek` in the manager's own folder.
QString DorvekBeside(const QString& programDir);

// The unit the manager registers: `program` on the current home (GAppPath), restarted after
// a failure, described as the manager's registration rather than dorvek's own INSTALL.
TServiceUnit ManagerServiceUnit(const QString& program);

// Stops the service and removes it. A stop that fails (the service was not running, or no
// systemd to ask) does not hold the removal back; the result is the removal's.
bool StopAndRemoveService(const TServiceRegistry& registry, QString* why);

}  // namespace zelk
