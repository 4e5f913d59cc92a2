/*
 * Shared plumbing for the fuzz targets: it cuts the raw input into fields, keeps one scratch
 * folder per process and turns a broken check into an abort. Failures in the scratch helpers end
 * in Fail too, so callers get no error to check.
 */
#include "fuzz/fuzzsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

namespace zelk::fuzz {

void Fail(const char* what, const QString& detail) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    if (!detail.isEmpty()) std::fprintf(stderr, "  %s\n", qPrintable(detail));
    std::fflush(stderr);
    std::abort();
}

std::vector<QByteArray> SplitInput(const uint8_t* data, size_t size, int maxParts) {
    std::vector<QByteArray> parts;
    const char* p = reinterpret_cast<const char*>(data);
    size_t start = 0;
    // Stops one part short of maxParts, since the rest is always added below: "a\0b\0c" with
    // maxParts 2 gives "a" and "b\0c", and empty input gives one empty part.
    for (size_t i = 0; i < size && static_cast<int>(parts.size()) + 1 < maxParts; ++i) {
        if (p[i] != '\0') continue;
        parts.emplace_back(p + start, static_cast<qsizetype>(i - start));
        start = i + 1;
    }
    parts.emplace_back(p + start, static_cast<qsizetype>(size - start));
    return parts;
}

const QString& ScratchDir() {
    // scripts/fuzz.sh names a folder it removes itself: a crash ends the run before ours goes.
    const QString base = qEnvironmentVariable("ZELK_FUZZ_SCRATCH");
    // Built on the first call only, so a later change of the variable has no effect.
    static QTemporaryDir dir((!base.isEmpty() ? base
                              : QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm")
                                                                          : QDir::tempPath()) +
                             QStringLiteral("/zelkfuzz-XXXXXX"));
    static const QString path = dir.isValid() ? dir.path() : QString();
    if (path.isEmpty()) Fail("no scratch folder", dir.errorString());
    return path;
}

void WriteBytes(const QString& path, const QByteArray& data) {
    QFile f(path);
    // Truncating matters because targets reuse one path: a shorter input must not keep the tail of
    // the previous one.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size())
        Fail("cannot write a scratch file", path + QStringLiteral(": ") + f.errorString());
}

QString Shown(const QString& text) {
    QString out;
    for (QChar c : text) {
        // The backslash is escaped as well, so a real newline (\x0a) differs from those four
        // characters typed as text (\x5cx0a).
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QLatin1Char('\\'))
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return QLatin1Char('"') + out + QLatin1Char('"');
}

}  // namespace zelk::fuzz
