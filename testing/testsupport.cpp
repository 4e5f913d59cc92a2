/*
 * Helpers shared by the tests: waiting with a deadline while Qt events run, a temporary folder
 * that goes with its object, a forked child that can give up root rights, and whole-file access.
 * RunInChild waits through WaitUntil, so TimeScale stretches its limit too.
 */
#include "testing/testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <stdexcept>

namespace zelk::testing {

double TimeScale() {
    const char* v = std::getenv("ZELK_TEST_TIME_SCALE");
    if (!v) return 1.0;
    // atof gives 0 for text that is not a number, which then counts as 1.0.
    double s = std::atof(v);
    return s > 0 ? s : 1.0;
}

bool WaitUntil(const std::function<bool()>& cond, int ms) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(static_cast<int>(ms * TimeScale()));
    while (!cond()) {
        // One last try, in case the condition came true during the final sleep.
        if (clock::now() >= deadline) return cond();
        if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

TempDir::TempDir() {
    QTemporaryDir t(QDir::tempPath() + "/zelktest-XXXXXX");
    // `t` is destroyed when this constructor ends and would take the folder with it.
    t.setAutoRemove(false);
    if (!t.isValid()) throw std::runtime_error("cannot create a temporary folder");
    path_ = t.path();
}

TempDir::~TempDir() { QDir(path_).removeRecursively(); }

int RunInChild(bool dropRights, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first: without root's user id the process could no longer change it.
        if (dropRights && ::geteuid() == 0 &&
            (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10000)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return 101;
    }
    // 102 means that a signal ended the child.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
}

std::string ReadFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QByteArray b = f.readAll();
    return std::string(b.constData(), b.size());
}

void WriteFile(const QString& path, const std::string& data) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write " + path.toStdString());
    f.write(data.data(), static_cast<qint64>(data.size()));
}

}  // namespace zelk::testing
