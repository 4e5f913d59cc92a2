#include "tools/devsim/ptyend.h"

#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

namespace devsim {

namespace {
constexpr size_t kQueueSize = 256 * 1024;
}  // namespace

PtyEnd::PtyEnd(EventLoop& loop, std::string name, int master, EventLoop::Handler handler)
    : loop_(loop), name_(std::move(name)), master_(master), toPty_(kQueueSize) {
    loop_.add(master_, 0, std::move(handler));
}

PtyEnd::~PtyEnd() { loop_.remove(master_); }

void PtyEnd::flush() {
    while (!toPty_.empty() && !failed_) {
        const ssize_t n = toPty_.writeTo(master_);
        if (n > 0) written_ += static_cast<uint64_t>(n);
        else if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        else fail(n < 0 ? errno : EIO);
    }
}

size_t PtyEnd::read(char* data, size_t n) {
    if (failed_ || n == 0) return 0;
    const ssize_t got = ::read(master_, data, n);
    if (got > 0) {
        read_ += static_cast<uint64_t>(got);
        return static_cast<size_t>(got);
    }
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) fail(got < 0 ? errno : EIO);
    return 0;
}

void PtyEnd::watch(bool wantRead) {
    if (failed_) return;
    loop_.modify(master_, (wantRead ? EPOLLIN : 0u) | (toPty_.empty() ? 0u : EPOLLOUT));
}

std::string PtyEnd::totals() const {
    return "pty read " + std::to_string(read_) + ", written " + std::to_string(written_) + " bytes";
}

void PtyEnd::fail(int err) {
    Log(name_ + ": pty failed (" + ErrnoText(err) + "), no longer relaying to it");
    failed_ = true;
    loop_.remove(master_);
}

}  // namespace devsim
