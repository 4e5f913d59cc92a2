#pragma once
// A fixed-size byte ring that reads from and writes to descriptors with one readv/writev each,
// so a relay moves whole blocks per system call and never grows. The storage is left
// uninitialised, so pages the ring never used cost no memory: hundreds of idle connections
// stay cheap.

#include <cstddef>
#include <memory>
#include <netinet/in.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace devsim {

class RingBuffer {
public:
    explicit RingBuffer(size_t capacity) : cap_(capacity), buf_(new char[capacity]) {}

    size_t size() const { return size_; }
    size_t space() const { return cap_ - size_; }
    bool empty() const { return size_ == 0; }

    // One readv into the free space (which must not be empty). Returns what read() returns:
    // bytes taken, 0 at end of stream, -1 with errno set (EAGAIN included).
    ssize_t readFrom(int fd);
    // One recvmsg of a datagram into the free space, with its sender in `from`; same return.
    // The caller makes sure the free space holds the largest datagram, or the rest is lost.
    ssize_t receiveFrom(int fd, sockaddr_in& from);
    // One writev of the queued bytes (which must not be empty); same return as write().
    ssize_t writeTo(int fd);
    // Queues n <= space() bytes.
    void append(const char* data, size_t n);

private:
    // The free space as one or two pieces; returns how many.
    int freeSpans(iovec (&v)[2]);
    size_t tail() const { return (head_ + size_) % cap_; }
    size_t cap_;
    std::unique_ptr<char[]> buf_;
    size_t head_ = 0;  // first queued byte
    size_t size_ = 0;
};

}  // namespace devsim
