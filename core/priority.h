#pragma once
// Process and thread priorities as nice values.

#include "core/settings.h"

namespace zelk {

// Nice value of a process class: normal 0, below normal 5, above normal -5, high -10,
// idle 19, real-time -20. Unset has none (false).
bool ProcessNice(ProcessPriority p, int& nice);

// Applies a process class to every thread of the process (threads started later inherit it
// from the main thread). Normal: nothing, true. A class the system refuses, or Unset, shows
// msg_setppfalse as an information box and gives false; the priority stays as it was.
// Main thread, at start before workers exist.
bool SetProcessPriority(ProcessPriority p);

// Offset of a thread level from the process's nice value: idle 19, lowest 10, lower 5,
// normal 0, higher -5, highest -10, time-critical -20 (the result is kept within -20..19).
int ThreadNiceOffset(ThreadPriority p);

// Sets the calling thread's own nice value for `p`, relative to the main thread's. A refusal
// is ignored (false); the thread runs on as it was. Any thread, for itself.
bool SetCurrentThreadPriority(ThreadPriority p);

}  // namespace zelk
