/*
 * Holds one process-wide descriptor that OpenRecordFile replaces and Record appends to.
 */
#include "tools/devsim/record.h"

#include "tools/devsim/sys.h"

#include <fcntl.h>
#include <unistd.h>

namespace devsim {

namespace {
Fd& RecordFd() {
    static Fd fd;
    return fd;
}
}  // namespace

void OpenRecordFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd) ThrowErrno("open " + path);
    // Assigned only after a successful open, so a throw leaves the previous file in use.
    RecordFd() = std::move(fd);
}

void Record(const std::string& line) {
    if (!RecordFd()) return Log(line);
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t n = ::write(RecordFd().get(), text.data(), text.size());
}

}  // namespace devsim
