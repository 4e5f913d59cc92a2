/*
 * Launches other programs detached, so they keep running after this process ends; RunBoundApps
 * passes the configured paths to RunProgram one at a time.
 */
#include "core/runprogram.h"

#include "core/globals.h"
#include "core/msgbox.h"
#include "core/msgtext.h"
#include "core/settings.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace zelk {

bool RunProgram(const QString& file, const QStringList& args) {
    if (file.isEmpty()) return false;
    // A bare name is a program on PATH; it too starts in its own folder.
    const QString path = file.contains(QLatin1Char('/')) ? file : QStandardPaths::findExecutable(file);
    if (path.isEmpty()) return false;
    // Both paths are made absolute, so neither depends on the current folder of this process.
    const QFileInfo info(path);
    return QProcess::startDetached(info.absoluteFilePath(), args, info.absolutePath());
}

int RunBoundApps() {
    QStringList paths;
    IniReadSectionValues(GConfig, QStringLiteral("bindapp"), paths);
    int started = 0;
    for (const QString& path : paths) {
        // A bindapp line without "=" arrives as an empty string, so it is skipped without a
        // message.
        if (path.trimmed().isEmpty()) continue;
        if (RunProgram(path)) ++started;
        else ShowInfoMsg(GetMsgText(QStringLiteral("msg_runbindappfalse")), QStringLiteral("RunBoundApps"));
    }
    return started;
}

}  // namespace zelk
