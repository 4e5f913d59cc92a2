/*
 * Decides before Qt starts whether a display can be reached. It accepts other Qt platforms
 * unchecked, then looks for a Wayland socket, then tries an X connection, and records the reason
 * if none works.
 */
#include "ui/display.h"

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

#include <xcb/xcb.h>

namespace zelk {

namespace {

bool WaylandSocketExists() {
    const QString name = qEnvironmentVariable("WAYLAND_DISPLAY");
    if (name.isEmpty()) return false;
    // A relative name such as "wayland-0" is looked up under XDG_RUNTIME_DIR, giving for example
    // /run/user/1000/wayland-0. Only existence is tested; no connection is made.
    const QString path = QDir::isAbsolutePath(name) ? name : qEnvironmentVariable("XDG_RUNTIME_DIR") + QLatin1Char('/') + name;
    return QFileInfo(path).exists();
}

}  // namespace

DisplayCheck::DisplayCheck() {
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    // offscreen, minimal, vnc...: nothing to reach beforehand.
    if (!platform.isEmpty() && !platform.startsWith(QLatin1String("xcb")) &&
        !platform.startsWith(QLatin1String("wayland"))) {
        ok_ = true;
        return;
    }
    // With xcb requested, a Wayland socket does not count and the X server must answer.
    if (!platform.startsWith(QLatin1String("xcb")) && WaylandSocketExists()) {
        ok_ = true;
        return;
    }
    const QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty()) {
        why_ = qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
                   ? QStringLiteral("DISPLAY and WAYLAND_DISPLAY are not set")
                   : QStringLiteral("the Wayland display %1 is not there and DISPLAY is not set")
                         .arg(qEnvironmentVariable("WAYLAND_DISPLAY"));
        return;
    }
    x_ = xcb_connect(display.constData(), nullptr);
    // xcb_connect returns an object even on failure, and it must still be disconnected, which
    // Release does.
    if (xcb_connection_has_error(x_)) {
        why_ = QStringLiteral("cannot connect to the X server %1").arg(QString::fromLocal8Bit(display));
        Release();
        return;
    }
    ok_ = true;
}

DisplayCheck::~DisplayCheck() { Release(); }

void DisplayCheck::Release() {
    if (x_) xcb_disconnect(x_);
    // Cleared so that the destructor does nothing after an earlier Release.
    x_ = nullptr;
}

}  // namespace zelk
