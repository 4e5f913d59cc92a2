/*
 * Checks port names against a fixed ASCII set and works out the folder for their links from the
 * settings.
 */
#include "core/portname.h"

#include "core/globals.h"
#include "core/settings.h"

#include <QDir>

namespace zelk {

bool IsPlainPortName(const QString& name) {
    if (name.isEmpty() || name.size() > 64 || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (QChar c : name) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                        u == '_' || u == '-' || u == '.';
        if (!ok) return false;
    }
    return true;
}

QString VSPDirPath() {
    QString dir = GlobalText("VSPDir");
    if (dir.isEmpty()) dir = QStringLiteral("/dev");
    // Joined without a separator, so GAppPath must end in a slash: "/opt/app/" and "ports" give
    // "/opt/app/ports".
    if (QDir::isRelativePath(dir)) dir = GAppPath + dir;
    dir = QDir::cleanPath(dir);
    return dir;
}

}  // namespace zelk
