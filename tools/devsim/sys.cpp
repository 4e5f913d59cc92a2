#include "tools/devsim/sys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <unistd.h>

namespace devsim {

void ThrowErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string ErrnoText(int err) {
    return std::error_code(err, std::generic_category()).message();
}

void Log(const std::string& line) {
    // One write per line keeps lines whole when stderr is shared with other processes.
    const std::string text = "devsim: " + line + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace devsim
