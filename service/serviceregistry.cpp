/*
 * Manages the service's unit file under a root folder and runs systemctl for the rest. The verbs
 * go through Systemctl, which adds --root for an offline root, waits with a time limit and turns a
 * failure into a reason. Register writes the file before enabling it and takes it back when
 * enabling fails; Unregister disables first and deletes afterwards. The objects hold just the
 * root, while the name of the systemctl program is shared by the whole process.
 */
#include "service/serviceregistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace zelk {

namespace {

// Built on first use and returned by reference, so SetSystemctl changes it for every registry in
// the process, those already made included.
QString& SystemctlProgram() {
    static QString program = QStringLiteral("systemctl");
    return program;
}

constexpr int kSystemctlMs = 60000;   // a stop may wait for the release of every mapping

}  // namespace

void TServiceRegistry::SetSystemctl(const QString& program) { SystemctlProgram() = program; }

TServiceRegistry::TServiceRegistry(QString root) : root_(std::move(root)) {}

// For the system root the base is empty, which avoids a double slash. A root of "/tmp/r/" is
// cleaned to "/tmp/r" and gives "/tmp/r/etc/systemd/system/ZELKService.service".
QString TServiceRegistry::UnitPath() const {
    QString base = SystemRoot() ? QString() : QDir::cleanPath(root_);
    return base + QStringLiteral("/etc/systemd/system/") + QLatin1String(kServiceUnit);
}

bool TServiceRegistry::IsRegistered() const {
    const QString unit = UnitPath();
    if (!QFileInfo::exists(unit)) return false;
    // The right is asked of the folder and not of the file, because creating and deleting entries
    // needs write access to the folder.
    const QByteArray dir = QFileInfo(unit).absolutePath().toLocal8Bit();
    return access(dir.constData(), W_OK) == 0;
}

bool TServiceRegistry::Systemctl(const QStringList& args, QString* output, QString* why) const {
    QStringList all;
    if (!SystemRoot()) all << QStringLiteral("--root=") + root_;
    all << args;
    QProcess p;
    // systemctl explains its failures on stderr; merged, that text ends up in `out` and so in the
    // reason.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(SystemctlProgram(), all);
    if (!p.waitForStarted()) {
        if (why) *why = QStringLiteral("%1 could not be run: %2").arg(SystemctlProgram(), p.errorString());
        return false;
    }
    if (!p.waitForFinished(kSystemctlMs)) {
        // The second wait lets the killed process end before `p` is destroyed.
        p.kill();
        p.waitForFinished();
        if (why) *why = QStringLiteral("%1 %2 did not finish").arg(SystemctlProgram(), args.join(QLatin1Char(' ')));
        return false;
    }
    const QString out = QString::fromLocal8Bit(p.readAll()).trimmed();
    // Handed over before the exit code is judged: ActiveState needs the text of a call that counts
    // as failed.
    if (output) *output = out;
    if (p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0) return true;
    // Reads for example "systemctl start ZELKService.service failed (exit 1): ..."; --root is left
    // out, as only `args` is joined.
    if (why)
        *why = QStringLiteral("%1 %2 failed (exit %3)%4")
                   .arg(SystemctlProgram(), args.join(QLatin1Char(' ')))
                   .arg(p.exitCode())
                   .arg(out.isEmpty() ? QString() : QStringLiteral(": ") + out);
    return false;
}

bool TServiceRegistry::Register(const TServiceUnit& unit, QString* why) const {
    const QString text = UnitText(unit, why);
    if (text.isEmpty()) return false;
    const QString path = UnitPath();
    // exists() follows links and reports a dangling one as absent, so the link itself is checked
    // too.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) {
        if (why) *why = QStringLiteral("The unit %1 already exists.").arg(path);
        return false;
    }
    const QString folder = QFileInfo(path).absolutePath();
    // Cleared so that a value left by an earlier call is not reported as the cause.
    errno = 0;
    if (!QDir().mkpath(folder)) {
        if (why) *why = QStringLiteral("%1 cannot be written: %2").arg(folder, errno ? QString::fromLocal8Bit(std::strerror(errno)) : QStringLiteral("the folder cannot be made"));
        return false;
    }
    // The text goes to a temporary file that commit() renames into place, so systemd does not meet
    // a half-written unit.
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) {
        if (why) *why = QStringLiteral("%1 cannot be written: %2").arg(path, file.errorString());
        return false;
    }
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    if (!Systemctl({QStringLiteral("enable"), QLatin1String(kServiceUnit)}, nullptr, why)) {
        QFile::remove(path);
        return false;
    }
    return true;
}

bool TServiceRegistry::Unregister(QString* why) const {
    const QString path = UnitPath();
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
        // Half removed by hand: the unit is gone but still enabled. The enabling link goes too.
        const QString wants = QFileInfo(path).absolutePath() + QStringLiteral("/multi-user.target.wants/") + QLatin1String(kServiceUnit);
        if (QFileInfo(wants).isSymLink() && QFile::remove(wants)) return true;
        if (why) *why = QStringLiteral("The unit %1 does not exist.").arg(path);
        return false;
    }
    // When disabling fails the file stays, and the call can be repeated.
    if (!Systemctl({QStringLiteral("disable"), QLatin1String(kServiceUnit)}, nullptr, why)) return false;
    if (!QFile::remove(path)) {
        if (why) *why = QStringLiteral("%1 cannot be removed: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // A running systemd forgets the unit now; offline there is nothing to tell.
    if (SystemRoot() && QFileInfo::exists(QStringLiteral("/run/systemd/system")))
        Systemctl({QStringLiteral("daemon-reload")}, nullptr, nullptr);
    return true;
}

bool TServiceRegistry::Start(QString* why) const {
    return Systemctl({QStringLiteral("start"), QLatin1String(kServiceUnit)}, nullptr, why);
}

bool TServiceRegistry::Stop(QString* why) const {
    return Systemctl({QStringLiteral("stop"), QLatin1String(kServiceUnit)}, nullptr, why);
}

QString TServiceRegistry::ActiveState() const {
    QString out, why;
    // is-active exits non-zero for every state but "active" and still prints the state.
    Systemctl({QStringLiteral("is-active"), QLatin1String(kServiceUnit)}, &out, &why);
    // For a stopped service `out` is "inactive" although the call returned false. `out` is empty
    // when systemctl could not be started, and then `why` tells the reason.
    return out.isEmpty() ? why : out.section(QLatin1Char('\n'), 0, 0);
}

}  // namespace zelk
