#include "core/sysports.h"

#include "core/globals.h"
#include "core/portname.h"
#include "core/settings.h"
#include "core/strutils.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace zelk {

namespace {

constexpr int kMaxComNumber = 2048;

struct TtyRange {
    unsigned major = 0;
    unsigned minorLo = 0;
    unsigned minorHi = 0;
    bool ptySlave = false;
};

// The tty drivers of the kernel with their device numbers, from /proc/tty/drivers
// ("name path major minor-range type"; the name may hold blanks, so read from the end).
std::vector<TtyRange> TtyRanges() {
    std::vector<TtyRange> out;
    QFile f(QStringLiteral("/proc/tty/drivers"));
    if (f.open(QIODevice::ReadOnly)) {
        for (const QByteArray& raw : f.readAll().split('\n')) {
            const QList<QByteArray> t = raw.simplified().split(' ');
            if (t.size() < 5) continue;
            const qsizetype n = t.size();
            bool okMajor = false, okLo = false, okHi = true;
            TtyRange r;
            r.major = t[n - 3].toUInt(&okMajor);
            const QList<QByteArray> minors = t[n - 2].split('-');
            r.minorLo = minors[0].toUInt(&okLo);
            r.minorHi = minors.size() > 1 ? minors[1].toUInt(&okHi) : r.minorLo;
            r.ptySlave = t[n - 1] == "pty:slave";
            if (okMajor && okLo && okHi) out.push_back(r);
        }
    }
    if (out.empty()) {
        // No procfs: the consoles and serial ports (4), /dev/tty and friends (5), pty slaves.
        out.push_back({4, 0, 255, false});
        out.push_back({5, 0, 2, false});
        out.push_back({136, 0, 1048575, true});
    }
    return out;
}

const TtyRange* FindTtyRange(const std::vector<TtyRange>& ranges, const struct stat& st) {
    if (!S_ISCHR(st.st_mode)) return nullptr;
    const unsigned ma = major(st.st_rdev), mi = minor(st.st_rdev);
    for (const auto& r : ranges)
        if (r.major == ma && mi >= r.minorLo && mi <= r.minorHi) return &r;
    return nullptr;
}

void AppendUnique(QStringList& list, QSet<QString>& seen, const QString& name) {
    const QString folded = name.toCaseFolded();
    if (seen.contains(folded)) return;
    seen.insert(folded);
    list << name;
}

// Serial ttys with hardware (or a platform device) behind them.
void AppendKernelSerialTtys(QStringList& list, QSet<QString>& seen) {
    const QString root = QStringLiteral("/sys/class/tty/");
    const QStringList names = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    for (const QString& n : names)
        if (IsPlainPortName(n) && QFile::exists(root + n + QStringLiteral("/device"))) AppendUnique(list, seen, n);
}

// Entries of VSPDir that are ttys or links to ttys (a dangling link is none).
void AppendVSPDirTtys(QStringList& list, QSet<QString>& seen) {
    const QByteArray dir = QFile::encodeName(VSPDirPath());
    DIR* d = opendir(dir.constData());
    if (!d) return;
    const auto ranges = TtyRanges();
    QStringList found;
    while (dirent* e = readdir(d)) {
        const QString name = QFile::decodeName(e->d_name);
        if (!IsPlainPortName(name)) continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, 0) == 0 && FindTtyRange(ranges, st)) found << name;
    }
    closedir(d);
    found.sort();
    for (const QString& n : found) AppendUnique(list, seen, n);
}

// An absolute path with "." and ".." resolved by text, ".." stopping at the root as the
// kernel does ("/a/../../dev" is "/dev").
QString ResolveDots(const QString& absolute) {
    QStringList out;
    for (const QString& part : absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("..")) {
            if (!out.isEmpty()) out.removeLast();
        } else if (part != QLatin1String(".")) {
            out << part;
        }
    }
    return QLatin1Char('/') + out.join(QLatin1Char('/'));
}

// A link to /dev/pts/N (also one whose pseudo-terminal is gone), or to any pty slave node.
bool IsPtyTarget(const QString& linkPath) {
    const QString target = QFile::symLinkTarget(linkPath);  // absolute, even when the target is gone
    static const QRegularExpression pts(QStringLiteral("^/dev/pts/[0-9]+$"));
    if (!target.isEmpty() && pts.match(ResolveDots(target)).hasMatch()) return true;
    struct stat st;
    if (stat(QFile::encodeName(linkPath).constData(), &st) != 0) return false;
    const auto ranges = TtyRanges();
    const TtyRange* r = FindTtyRange(ranges, st);
    return r && r->ptySlave;
}

std::mutex gSystemPortsMu;
QStringList gSystemPorts;

std::mutex gVSPLinesMu;
QSet<QString> gVSPKeys;

// Names of the lines of section "VSP" that carry a value.
QSet<QString> VSPKeys() {
    QStringList lines;
    IniReadSectionLines(GConfig, QStringLiteral("VSP"), lines);
    QSet<QString> keys;
    QString key, value;
    for (const QString& line : lines)
        if (SplitNameValue(line, key, value, QLatin1Char('=')) && !key.isEmpty() && !value.isEmpty()) keys.insert(key);
    return keys;
}

QSet<QString> FoldedSystemPorts() {
    QStringList list;
    GetSystemComPorts(list);
    QSet<QString> folded;
    for (const QString& n : list) folded.insert(n.toCaseFolded());
    return folded;
}

// The first COMn not in `system` (case-folded) nor in `vspKeys`.
bool FirstFreeCom(const QSet<QString>& system, const QSet<QString>& vspKeys, QString& name) {
    for (int n = 1; n <= kMaxComNumber; ++n) {
        const QString candidate = QStringLiteral("COM") + QString::number(n);
        if (!system.contains(candidate.toCaseFolded()) && !vspKeys.contains(candidate)) {
            name = candidate;
            return true;
        }
    }
    return false;
}

}  // namespace

bool GetSystemComPorts(QStringList& list) {
    QSet<QString> seen;
    AppendKernelSerialTtys(list, seen);
    AppendVSPDirTtys(list, seen);
    return !list.isEmpty();
}

bool IsSystemComPort(const QString& name) {
    if (!IsPlainPortName(name)) return false;
    std::lock_guard lock(gSystemPortsMu);
    gSystemPorts.clear();
    GetSystemComPorts(gSystemPorts);
    return gSystemPorts.contains(name, Qt::CaseInsensitive);
}

bool DeleteSystemComPort(const QString& name) {
    if (!IsPlainPortName(name)) return false;
    const QString path = VSPDirPath() + QLatin1Char('/') + name;
    const QByteArray p = QFile::encodeName(path);
    struct stat st;
    if (lstat(p.constData(), &st) != 0) return errno == ENOENT;
    if (!S_ISLNK(st.st_mode) || !IsPtyTarget(path)) return false;
    return unlink(p.constData()) == 0 || errno == ENOENT;
}

bool IsVSPSectionKey(const QString& name) {
    std::lock_guard lock(gVSPLinesMu);
    gVSPKeys = VSPKeys();
    return gVSPKeys.contains(name);
}

bool IsComNameUsed(const QString& name) { return IsSystemComPort(name) || IsVSPSectionKey(name); }

bool GetFreeComName(QString& name) {
    // One look at the system and at the section serves every candidate.
    return FirstFreeCom(FoldedSystemPorts(), VSPKeys(), name);
}

bool AssignFreeComName(TVSPInfo& info) { return FirstFreeCom(FoldedSystemPorts(), {}, info.SerialName); }

}  // namespace zelk
