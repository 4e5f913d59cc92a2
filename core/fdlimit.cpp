#include "core/fdlimit.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <limits>
#include <sys/resource.h>

namespace zelk {

int64_t RaiseOpenFileLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    if (rl.rlim_cur != rl.rlim_max) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
    }
    return rl.rlim_cur == RLIM_INFINITY ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(rl.rlim_cur);
}

int64_t OpenFileLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    return rl.rlim_cur == RLIM_INFINITY ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(rl.rlim_cur);
}

bool IsOutOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

int64_t FreeDescriptors() {
    const int64_t limit = OpenFileLimit();
    if (limit < 0) return -1;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return IsOutOfDescriptors(errno) ? 0 : -1;
    // A new descriptor takes the lowest free number below the limit; inherited ones above it
    // take none of those.
    int64_t below = -1;  // the directory's own descriptor is listed too
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        if (std::strtoll(e->d_name, nullptr, 10) < limit) ++below;
    }
    closedir(dir);
    return limit - below;
}

}  // namespace zelk
