#pragma once
// Small POSIX helpers shared by the simulator's modules: errors, log lines, descriptors.

#include <string>
#include <utility>

namespace devsim {

// Throws std::system_error for the current errno, with `what` in front of the system's text.
[[noreturn]] void ThrowErrno(const std::string& what);

// The system's text for an errno value.
std::string ErrnoText(int err);

// One line on stderr, prefixed with "devsim: ". Events are logged one per line so that a
// test or a script can follow them with grep.
void Log(const std::string& line);

// Owns one descriptor; closes it once.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) { reset(); fd_ = std::exchange(o.fd_, -1); }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();
private:
    int fd_ = -1;
};

}  // namespace devsim
