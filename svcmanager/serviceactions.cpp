/*
 * Supplies the program path, the unit and the stop-then-remove order for the manager's front ends.
 */
#include "svcmanager/serviceactions.h"

#include "core/globals.h"

#include <QDir>

namespace zelk {

QString DorvekBeside(const QString& programDir) {
    return QDir(programDir).absoluteFilePath(QStringLiteral("dorvek"));
}

TServiceUnit ManagerServiceUnit(const QString& program) {
    TServiceUnit unit;
    unit.program = program;
    // Read at the call, so the home must be settled before.
    unit.home = QDir::cleanPath(GAppPath);
    unit.description = QStringLiteral("DADAzuzev");
    unit.restart = QStringLiteral("on-failure");
    return unit;
}

bool StopAndRemoveService(const TServiceRegistry& registry, QString* why) {
    // Kept apart from `why`, which carries Unregister's reason.
    QString stopWhy;
    registry.Stop(&stopWhy);
    return registry.Unregister(why);
}

}  // namespace zelk
