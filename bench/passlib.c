/* A pass-through extension library for the benchmark: copies every block it is offered, so
 * the rows show what the calls themselves cost. */
#include <dorvek/extlib.h>

#include <string.h>

#define EXPORT __attribute__((visibility("default")))

/* Neither hook touches x, so whatever it points to stays as the host set it. */
EXPORT void InitExtDll(int32_t* x) { (void)x; }
EXPORT void FreeExtDll(int32_t* x) { (void)x; }

/* Fills all three results together: the bytes, their count and a zero in *ret. n must not be
   negative, since the cast to size_t would turn -1 into a huge length. out needs room for n bytes
   and must not overlap data, as memcpy requires. */
static void copy(const char* data, int32_t n, char* out, int32_t* out_n, int32_t* ret) {
    memcpy(out, data, (size_t)n);
    *out_n = n;
    *ret = 0;
}

EXPORT void VComRecEvent(const char* name, const char* data, int32_t n, char* out, int32_t* out_n,
                         DorvekLineState* state, int32_t* ret) {
    (void)name, (void)state;
    copy(data, n, out, out_n, ret);
}
EXPORT void NetRecEvent(const char* name, const char* data, int32_t n, char* out, int32_t* out_n,
                        DorvekLineState* state, int32_t* ret) {
    (void)name, (void)state;
    /* When n is zero or less, *out_n and *ret keep the values the caller put there; a 5-byte block
       sets them to 5 and 0. */
    if (n > 0) copy(data, n, out, out_n, ret);
}
EXPORT void AfterVComRecEvent(const char* name, char* data, int32_t n, char* data2, int32_t* out_n,
                              DorvekLineState* state, int32_t* ret) {
    (void)name, (void)data, (void)n, (void)data2, (void)out_n, (void)state, (void)ret;
}
EXPORT void AfterNetRecEvent(const char* name, char* data, int32_t n, char* data2, int32_t* out_n, int32_t* ret) {
    (void)name, (void)data, (void)n, (void)data2, (void)out_n, (void)ret;
}
/* Gives no reply and leaves *out_n untouched, so a caller that reads it must have set it
   beforehand. */
EXPORT void NetQueryEvent(const char* name, char* out, int32_t* out_n, DorvekLineState* state, int32_t* ret) {
    (void)name, (void)out, (void)out_n, (void)state, (void)ret;
}
EXPORT void VComQueryEvent(const char* name, char* out, int32_t* out_n, DorvekLineState* state, int32_t* ret) {
    (void)name, (void)out, (void)out_n, (void)state, (void)ret;
}
EXPORT void VComEvent(const char* name, DorvekLineState* state, int32_t* code) { (void)name, (void)state, (void)code; }
