/*
 * Turns start with the session on or off by writing or deleting one desktop entry. SetAutoStart
 * takes the location from AutoStartEntryPath and the command from DesktopExecLine, whose empty
 * result signals failure and is checked before anything is written. A new entry replaces the old
 * one only once it is complete.
 */
#include "core/autostart.h"

#include "core/globals.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace zelk {

QString AutoStartEntryPath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(base) + QStringLiteral("/autostart/ZELK.desktop");
}

QString DesktopExecLine(const QString& program, const QStringList& args) {
    QStringList parts;
    for (const QString& a : QStringList(program) + args) {
        QString quoted;
        for (QChar c : a) {
            if (c.unicode() < ' ') return QString();
            // Inside quotes these four take a backslash.
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                quoted += QLatin1Char('\\');
            quoted += c;
        }
        parts << QLatin1Char('"') + quoted + QLatin1Char('"');
    }
    // For example, /a$b leaves the loop as "/a\$b" and the doubling below makes it "/a\\$b"; a
    // single backslash in a path ends up as four.
    QString line = parts.join(QLatin1Char(' '));
    // The value is a string of the key file first: "\" doubles again, "%" is a field code.
    line.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    line.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return line;
}

bool SetAutoStart(bool on) {
    const QString path = AutoStartEntryPath();
    if (!on) return !QFileInfo::exists(path) || QFile::remove(path);

    const QString program = QCoreApplication::applicationFilePath();
    QStringList args;
    const QString exeDir = QFileInfo(program).absolutePath() + QLatin1Char('/');
    // cleanPath drops the trailing slash that exeDir carries, so /opt/z and /opt/z/ count as the
    // same folder.
    if (!GAppPath.isEmpty() && QDir::cleanPath(GAppPath) != QDir::cleanPath(exeDir))
        args << QStringLiteral("--home") << QDir::cleanPath(GAppPath);
    const QString exec = DesktopExecLine(program, args);
    // An empty program needs its own test, because DesktopExecLine would return a pair of quotes
    // for it, not an empty string.
    if (program.isEmpty() || exec.isEmpty()) return false;
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;

    const QString text = QStringLiteral(
                             "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=ZELK\n"
                             "Exec=%1\n"
                             "Terminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n")
                             .arg(exec);
    // QSaveFile writes to a temporary file until commit(), so a failure before that leaves an
    // existing entry intact.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    const QByteArray data = text.toUtf8();
    if (f.write(data) != data.size()) {
        f.cancelWriting();
        return false;
    }
    return f.commit();
}

}  // namespace zelk
