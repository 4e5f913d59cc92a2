#pragma once
// Helpers shared by every test binary: deadlines instead of sleeps, scratch folders.

#include <QString>
#include <chrono>
#include <functional>
#include <string>

namespace zelk::testing {

// Multiplier for every deadline, from ZELK_TEST_TIME_SCALE (default 1), for slow machines.
double TimeScale();

// Waits until `cond` holds, processing Qt events of this thread meanwhile.
// Returns false when `ms` (scaled) passed first.
bool WaitUntil(const std::function<bool()>& cond, int ms = 5000);

// A fresh folder under the system temp dir, removed with everything below it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const QString& path() const { return path_; }     // no trailing slash
    std::string str() const { return path_.toStdString(); }
    QString file(const QString& name) const { return path_ + "/" + name; }
private:
    QString path_;
};

// Runs `body` in a forked child and returns its exit code (101: it did not end within 10 s and
// was killed; 102: it ended by a signal). With `dropRights` a root test process makes the
// child the user nobody first (100 when that fails).
int RunInChild(bool dropRights, const std::function<int()>& body);

std::string ReadFile(const QString& path);
void WriteFile(const QString& path, const std::string& data);

}  // namespace zelk::testing
