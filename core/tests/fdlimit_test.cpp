/*
 * Checks which errors count as running out of descriptors, and how the soft limit is raised and
 * the free descriptors are counted. The tests that change limits run their steps in a child and
 * return a different number for each failed step, so the exit code names the culprit.
 */
#include "core/fdlimit.h"
#include "testing/testsupport.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace zelk;
using zelk::testing::RunInChild;

TEST(FdLimit, OutOfDescriptorsMeansEmfileOrEnfileOnly) {
    struct Case {
        int err;
        bool out;
    } cases[] = {{EMFILE, true}, {ENFILE, true}, {0, false}, {EACCES, false}, {ENOSPC, false}, {EAGAIN, false}};
    for (const auto& c : cases) EXPECT_EQ(IsOutOfDescriptors(c.err), c.out) << c.err;
}

// Limits are changed in a child, so this test process keeps its own.
TEST(FdLimit, RaisingTakesTheSoftLimitToTheHardOne) {
    const int rc = RunInChild(false, [] {
        rlimit rl{64, 128};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 1;
        // Only the soft limit counts as the open-file limit, not the hard one of 128.
        if (OpenFileLimit() != 64) return 2;
        if (RaiseOpenFileLimit() != 128) return 3;
        if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur != 128 || rl.rlim_max != 128) return 4;
        if (RaiseOpenFileLimit() != 128) return 5;  // already there: nothing changes
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(FdLimit, FreeDescriptorsCountsDownToZeroWhenTheLimitIsReached) {
    const int rc = RunInChild(false, [] {
        rlimit rl{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 1;
        const int64_t before = FreeDescriptors();
        // The child already has some descriptors open, so the exact count is unknown and only its
        // range is checked.
        if (before <= 0 || before > 64) return 2;
        const int one = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (one < 0 || FreeDescriptors() != before - 1) return 3;
        std::vector<int> held{one};
        // Opens until the first failure; the loop must leave errno untouched for the check after
        // it.
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
        if (errno != EMFILE) return 4;
        if (FreeDescriptors() != 0) return 5;  // not even /proc/self/fd can be opened
        close(held.back());
        held.pop_back();
        if (FreeDescriptors() != 1) return 6;
        for (int fd : held) close(fd);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}
