#pragma once
// The process's open-file limit: raised at start, and asked when a port cannot be made.
// Any thread.

#include <cstdint>

namespace zelk {

// Raises the soft limit of open files to the hard limit, as servers do: every mapping holds a
// few descriptors, and the common soft limit of 1024 runs out near 200 mappings. Returns the
// soft limit in force afterwards (unchanged when raising was refused).
int64_t RaiseOpenFileLimit();

// The soft limit of open files now in force; -1 when it cannot be read; INT64_MAX without one.
int64_t OpenFileLimit();

// True for the errno values that mean the process or the system is out of file descriptors.
bool IsOutOfDescriptors(int err);

// How many more descriptors this process may open (the numbers below the soft limit that are
// free); 0 when even counting them fails for want of a descriptor, -1 when it cannot be told.
int64_t FreeDescriptors();

}  // namespace zelk
