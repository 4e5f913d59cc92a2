#include "tools/devsim/pty.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace devsim {

namespace {

std::string ReadLink(const std::string& path) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

PtyDevice::PtyDevice(const std::string& linkPath) : linkPath_(linkPath) {
    struct stat st {};
    if (::lstat(linkPath.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
        throw std::runtime_error(linkPath + " exists and is not a link; not replacing it");

    master_ = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!master_) ThrowErrno("posix_openpt");
    if (::grantpt(master_.get()) != 0) ThrowErrno("grantpt");
    if (::unlockpt(master_.get()) != 0) ThrowErrno("unlockpt");
    char name[PATH_MAX];
    if (::ptsname_r(master_.get(), name, sizeof name) != 0) ThrowErrno("ptsname_r");
    slavePath_ = name;

    // Raw before anyone can reach the link: a fresh pty echoes and rewrites CR/LF.
    termios tio{};
    if (::tcgetattr(master_.get(), &tio) != 0) ThrowErrno("tcgetattr");
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, B9600);
    tio.c_cflag |= CLOCAL | CREAD;
    if (::tcsetattr(master_.get(), TCSANOW, &tio) != 0) ThrowErrno("tcsetattr");

    slave_ = Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave_) ThrowErrno("open " + slavePath_);

    const std::string temp = linkPath + ".devsim-" + std::to_string(::getpid());
    ::unlink(temp.c_str());
    if (::symlink(name, temp.c_str()) != 0) ThrowErrno("symlink " + temp);
    if (::rename(temp.c_str(), linkPath.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        errno = err;
        ThrowErrno("rename to " + linkPath);
    }
    linked_ = true;
}

PtyDevice::~PtyDevice() {
    // Someone may have put their own link there since; that one is not ours to remove.
    if (linked_ && ReadLink(linkPath_) == slavePath_) ::unlink(linkPath_.c_str());
}

}  // namespace devsim
