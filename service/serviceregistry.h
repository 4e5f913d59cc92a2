#pragma once
// Registering, starting, stopping and removing ZELKService through systemctl. The root is the
// system's ("/") or a folder that stands for it (systemctl --root): registration then works
// offline, for tests and packaging; start and stop need a running systemd.

#include "service/unitfile.h"

#include <QString>
#include <QStringList>

namespace zelk {

class TServiceRegistry {
public:
    explicit TServiceRegistry(QString root = {});

    QString UnitPath() const;
    // Registered: our unit file is there and this process may change it (an account without
    // the right to manage the service sees none, and runs on the desktop).
    bool IsRegistered() const;

    // Writes the unit and enables it. A unit that is there already is refused; when enabling
    // fails the unit goes again, so nothing is left half-registered. The reason in `why`.
    bool Register(const TServiceUnit& unit, QString* why) const;
    // Disables the unit and removes it; a running service keeps running until it is stopped.
    bool Unregister(QString* why) const;
    bool Start(QString* why) const;
    bool Stop(QString* why) const;
    // systemctl is-active: "active", "inactive", "failed", …, or the reason it could not say.
    QString ActiveState() const;

    // The systemctl program (a test may point it elsewhere; default "systemctl" on PATH).
    static void SetSystemctl(const QString& program);

private:
    bool Systemctl(const QStringList& args, QString* output, QString* why) const;
    bool SystemRoot() const { return root_.isEmpty() || root_ == QLatin1String("/"); }

    QString root_;
};

}  // namespace zelk
