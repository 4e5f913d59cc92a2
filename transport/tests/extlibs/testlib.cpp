// Extension libraries for the tests, one behaviour per build (ZELK_TESTLIB_*): they record what
// they were called with in counters the test reads through TestCounters().
#include "include/dorvek/extlib.h"
#include "transport/tests/extlibs/testlib.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Exports the entry points a mapping calls and records each use in gCounters, which the test reads
// from outside. Unless a build macro changes it, data passes through VComRecEvent and NetRecEvent
// unchanged, and the query and After functions decline. The answer travels in ret: 0 means
// handled, with outCount bytes in out, and 1 means not handled. Several workers may call at once,
// so the counters are atomic and the event list has a mutex.
TestExtCounters gCounters;

// The buffers must not overlap, out needs room for count bytes, and count must not be negative,
// because the cast would turn it into a huge size.
void Copy(const char* data, int32_t count, char* out, int32_t* outCount) {
    std::memcpy(out, data, static_cast<size_t>(count));
    *outCount = count;
}

}  // namespace

extern "C" {

// Default visibility and C linkage let dlsym find the plain name even if the build hides symbols.
__attribute__((visibility("default"))) TestExtCounters* TestCounters() { return &gCounters; }

__attribute__((visibility("default"))) void InitExtDll(int32_t*) {
    // Counted before the possible throw, so a failed start is recorded as well.
    ++gCounters.init;
#ifdef ZELK_TESTLIB_INITTHROW
    throw std::runtime_error("no");
#endif
}

__attribute__((visibility("default"))) void FreeExtDll(int32_t*) { ++gCounters.freed; }

__attribute__((visibility("default"))) void VComRecEvent(const char*, const char* data, int32_t count, char* out,
                                                         int32_t* outCount, DorvekLineState*, int32_t* ret) {
    // Both counts are made on entry, so a block that is swallowed or delayed is still visible to
    // the test.
    ++gCounters.vcomRec;
    gCounters.bytesOut += count;
#ifdef ZELK_TESTLIB_SLOWREC
    // Holds its copy of the state block while the other thread changes a line.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
#endif
#if defined(ZELK_TESTLIB_SWALLOW)
    (void)data, (void)out, (void)ret;
    *outCount = 0;   // Ret stays 0: handled, nothing to send
#else
    Copy(data, count, out, outCount);
    *ret = 0;
#endif
}

__attribute__((visibility("default"))) void AfterVComRecEvent(const char*, char*, int32_t, char*, int32_t*,
                                                              DorvekLineState*, int32_t* ret) {
    *ret = 1;
}

__attribute__((visibility("default"))) void NetQueryEvent(const char*, char*, int32_t*, DorvekLineState*, int32_t* ret) {
    ++gCounters.netQuery;
    *ret = 1;
}

__attribute__((visibility("default"))) void NetRecEvent(const char*, const char* data, int32_t count, char* out,
                                                        int32_t* outCount, DorvekLineState* state, int32_t* ret) {
    ++gCounters.netRec;
    // An empty call is counted in netRec but adds no bytes and cannot trigger the throw or a line
    // change.
    if (count <= 0) return;   // Ret as preset: not handled
    gCounters.bytesIn += count;
#ifdef ZELK_TESTLIB_THROW
    // The exchange lets exactly one caller throw, even when workers arrive together. It happens
    // before out is written, so the caller has only its own data to go on with.
    static std::atomic<bool> thrown{false};
    if (!thrown.exchange(true)) throw std::runtime_error("once");
#endif
#if defined(ZELK_TESTLIB_MODEMB)
    // Changes only the block passed in; the caller has to carry the line over to the mapping.
    state->ModemLineB = 1;
#elif defined(ZELK_TESTLIB_SLOWREC)
    state->ModemLineD = 1;
#else
    (void)state;
#endif
    Copy(data, count, out, outCount);
    *ret = 0;
}

__attribute__((visibility("default"))) void AfterNetRecEvent(const char*, char*, int32_t, char*, int32_t*, int32_t* ret) {
    *ret = 1;
}

__attribute__((visibility("default"))) void VComQueryEvent(const char*, char* out, int32_t* outCount, DorvekLineState*,
                                                           int32_t* ret) {
    ++gCounters.vcomQuery;
#ifdef ZELK_TESTLIB_SUPPLY
    // More than a block, once: only 16384 bytes may reach the port.
    static std::atomic<bool> given{false};
    // Only the first call supplies data; later ones fall through to the refusal at the end.
    if (!given.exchange(true)) {
        std::fill(out, out + DORVEK_EXT_BUFSIZE, 'S');
        *outCount = 20000;
        *ret = 0;
        // Without this return, the last line would overwrite ret with 1 and the block would count
        // as not handled.
        return;
    }
#else
    (void)out;
    (void)outCount;
#endif
    *ret = 1;
}

#ifndef ZELK_TESTLIB_MISSING
// Left out of the MISSING build, which the loader must refuse for lacking this export. Codes are
// appended under the lock in call order, which the tests compare.
__attribute__((visibility("default"))) void VComEvent(const char*, DorvekLineState*, int32_t* code) {
    std::lock_guard lock(gCounters.mu);
    gCounters.events.push_back(*code);
}
#endif

}  // extern "C"
