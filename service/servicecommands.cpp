/*
 * Turns the registry's outcome into a flag and the sentence an administrator reads; the registry
 * does the work, and its reason is quoted in the failure text.
 */
#include "service/servicecommands.h"

namespace zelk {

// Nothing is checked here: a relative path is refused later, when Register has the unit's text
// written. `restart` keeps its default, on-failure.
TServiceUnit OwnServiceUnit(const QString& program, const QString& home) {
    TServiceUnit unit;
    unit.program = program;
    unit.home = home;
    unit.description = QLatin1String(kServiceName);
    return unit;
}

TServiceCommandResult InstallService(const TServiceRegistry& registry, const TServiceUnit& unit) {
    QString why;
    if (registry.Register(unit, &why)) return {true, QStringLiteral("Service installed successfully")};
    return {false, QStringLiteral("Service \"%1\" failed to install with error: \"%2\"").arg(QLatin1String(kServiceName), why)};
}

TServiceCommandResult UninstallService(const TServiceRegistry& registry) {
    QString why;
    if (registry.Unregister(&why)) return {true, QStringLiteral("Service uninstalled successfully")};
    return {false, QStringLiteral("Service \"%1\" failed to uninstall with error: \"%2\"").arg(QLatin1String(kServiceName), why)};
}

}  // namespace zelk
