/*
 * The queued bytes start at head_ and run for size_ bytes, wrapping past the end of the storage,
 * so the queued or the free region may be in two pieces. Reads and append fill at the tail and
 * grow size_, while writeTo drains at the head. A system call that fails or moves nothing leaves
 * both fields unchanged.
 */
#include "tools/devsim/ringbuffer.h"

#include <algorithm>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>

namespace devsim {

// With cap_ 10, head_ 6 and size_ 2, the tail is 8 and the pieces are 2 bytes at 8 and 6 at 0.
int RingBuffer::freeSpans(iovec (&v)[2]) {
    const size_t t = tail();
    const size_t first = std::min(space(), cap_ - t);
    v[0] = {buf_.get() + t, first};
    if (first == space()) return 1;
    v[1] = {buf_.get(), space() - first};
    return 2;
}

ssize_t RingBuffer::readFrom(int fd) {
    iovec v[2];
    const int count = freeSpans(v);
    const ssize_t n = ::readv(fd, v, count);
    if (n > 0) size_ += static_cast<size_t>(n);
    return n;
}

ssize_t RingBuffer::receiveFrom(int fd, sockaddr_in& from) {
    iovec v[2];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = v;
    msg.msg_iovlen = static_cast<size_t>(freeSpans(v));
    const ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n > 0) size_ += static_cast<size_t>(n);
    return n;
}

ssize_t RingBuffer::writeTo(int fd) {
    const size_t cap = cap_;
    iovec v[2];
    int count = 1;
    const size_t first = std::min(size_, cap - head_);
    v[0] = {buf_.get() + head_, first};
    if (first < size_) {
        v[1] = {buf_.get(), size_ - first};
        count = 2;
    }
    const ssize_t n = ::writev(fd, v, count);
    if (n > 0) {
        head_ = (head_ + static_cast<size_t>(n)) % cap;
        size_ -= static_cast<size_t>(n);
        if (size_ == 0) head_ = 0;  // keep the next block contiguous
    }
    return n;
}

void RingBuffer::append(const char* data, size_t n) {
    const size_t cap = cap_;
    const size_t t = tail();
    const size_t first = std::min(n, cap - t);
    std::memcpy(buf_.get() + t, data, first);
    // Copies nothing when the block fitted before the end.
    std::memcpy(buf_.get(), data + first, n - first);
    size_ += n;
}

}  // namespace devsim
