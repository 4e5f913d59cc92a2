#pragma once
// What the fuzz targets share. A broken invariant ends the process through abort(), which
// libFuzzer records as a crash and the corpus replay reports as a failed test.

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelk::fuzz {

// Prints `what` and `detail` on stderr and aborts.
[[noreturn]] void Fail(const char* what, const QString& detail);

// Fails unless `ok`; `detail` (a callable giving a QString) runs only on failure.
template <class Detail>
void Require(bool ok, const char* what, Detail&& detail) {
    if (!ok) Fail(what, detail());
}
inline void Require(bool ok, const char* what) {
    if (!ok) Fail(what, QString());
}

// The input cut at NUL bytes into at most `maxParts` parts (the last keeps any further NULs).
// Always at least one part.
std::vector<QByteArray> SplitInput(const uint8_t* data, size_t size, int maxParts);

// A folder for the whole run, removed at exit: under /dev/shm when there is one, so the
// store's syncs cost no disk writes. No trailing slash.
const QString& ScratchDir();

void WriteBytes(const QString& path, const QByteArray& data);

// Text with its non-printable characters shown as \xNN, for failure messages.
QString Shown(const QString& text);

}  // namespace zelk::fuzz
