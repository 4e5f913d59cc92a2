#pragma once
// dorvek INSTALL and UNINSTALL: register or remove the service, with the texts an
// administrator reads.

#include "service/serviceregistry.h"

#include <QString>

namespace zelk {

struct TServiceCommandResult {
    bool ok = false;
    QString message;
};

// The unit dorvek registers for itself: its own path, the home it runs on.
TServiceUnit OwnServiceUnit(const QString& program, const QString& home);

TServiceCommandResult InstallService(const TServiceRegistry& registry, const TServiceUnit& unit);
TServiceCommandResult UninstallService(const TServiceRegistry& registry);

}  // namespace zelk
