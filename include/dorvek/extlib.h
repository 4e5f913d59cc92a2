/* dorvek extension library interface.
 *
 * A shared object named by [GlobalSet] ExtDll in ZELK.INI (default "extdllp.so"; a plain file
 * name in the program's folder) is loaded at start when it exists. It must export all nine
 * functions below with C linkage, else it is not used at all. Every data block of every
 * virtual port passes through it; it may replace blocks, supply its own in either direction,
 * drive four modem-status lines of the port and hear the port's events.
 *
 * Threads: the data calls come from two worker threads per port (one reads the port and
 * sends, one receives and writes the port), of every port at once, and VComEvent, InitExtDll
 * and FreeExtDll from the main thread. The library must be safe for that; calls for one port
 * are told apart by Name (the port's name, e.g. "ttyV0", NUL-terminated).
 *
 * Buffers: Data points to the caller's block (at most 16384 bytes). OutBuf is a zero-filled
 * buffer of DORVEK_EXT_BUFSIZE bytes; write at most that many. Every count the library returns
 * is clamped to 0..16384; an output the library leaves unwritten counts as empty.
 *
 * Ret: write 0 when you handled the call (your output is used), anything else to leave the data
 * as it was. Only VComRecEvent's Ret starts at 0; the others start non-zero.
 *
 * State: a copy of the port's 98-byte state block, refreshed before each call. After a call
 * with Ret = 0 (and after VComEvent codes 0 and 1) the four modem lines you set in it are
 * applied to the port, in the order A, C, B, D; nothing else of the block is taken back.
 *
 * Errors: a C++ exception that leaves an export means "failed". A failing data call switches
 * the library off for the rest of the run (data then flows unchanged; FreeExtDll is still
 * called at the end); a failing InitExtDll means it is not used. A library that crashes the
 * process (a bad pointer, abort) takes dorvek down with it: no loader can catch that.
 */
#ifndef DORVEK_EXTLIB_H
#define DORVEK_EXTLIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DORVEK_EXT_BUFSIZE 16384

#pragma pack(push, 1)
typedef struct DorvekLineState {
    uint8_t LineReserved[23];
    uint8_t ModemLineA; /* 0 or 1: modem-status lines the port shows the application */
    uint8_t ModemLineB;
    uint8_t ModemLineC;
    uint8_t ModemLineD;
    uint8_t DtrState;   /* what the application set, 0 or 1 */
    uint8_t RtsState;
    char PeerText[65];  /* the peer's address, not NUL-terminated when it fills the field */
    int32_t PeerPortNo;
} DorvekLineState;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(DorvekLineState) == 98, "the state block is 98 bytes");
#else
_Static_assert(sizeof(DorvekLineState) == 98, "the state block is 98 bytes");
#endif

/* Port events of VComEvent's Code. */
enum { DORVEK_PORT_OPENED = 0, DORVEK_PORT_CLOSED = 1, DORVEK_PORT_CREATED = 10, DORVEK_PORT_DELETED = 11 };

/* Once after loading / once at the end before unloading (X: scratch, not used). */
typedef void (*DorvekInitExtDll)(int32_t* X);
typedef void (*DorvekFreeExtDll)(int32_t* X);
/* A block read from the port, before it is sent: Ret 0 sends OutBuf[0..OutCount) instead
 * (OutCount <= 0: nothing). */
typedef void (*DorvekVComRecEvent)(const char* Name, const char* Data, int32_t Count, char* OutBuf,
                                   int32_t* OutCount, DorvekLineState* State, int32_t* Ret);
/* After the block went to the network: Data may be changed in place (Data2 == Data); OutCount
 * (preset to Count) is what is counted and shown. */
typedef void (*DorvekAfterVComRecEvent)(const char* Name, char* Data, int32_t Count, char* Data2,
                                        int32_t* OutCount, DorvekLineState* State, int32_t* Ret);
/* While the port is closed, now and then: Ret 0 sends OutBuf[0..OutCount) to the network. */
typedef void (*DorvekNetQueryEvent)(const char* Name, char* OutBuf, int32_t* OutCount, DorvekLineState* State,
                                    int32_t* Ret);
/* A block received from the network (also with Count 0): Ret 0 writes OutBuf[0..OutCount) to
 * the port instead. */
typedef void (*DorvekNetRecEvent)(const char* Name, const char* Data, int32_t Count, char* OutBuf,
                                  int32_t* OutCount, DorvekLineState* State, int32_t* Ret);
/* After the block was written to the port, as AfterVComRecEvent (no state block). */
typedef void (*DorvekAfterNetRecEvent)(const char* Name, char* Data, int32_t Count, char* Data2,
                                       int32_t* OutCount, int32_t* Ret);
/* While the network is not read (not connected), now and then: Ret 0 writes
 * OutBuf[0..OutCount) to the port. */
typedef void (*DorvekVComQueryEvent)(const char* Name, char* OutBuf, int32_t* OutCount, DorvekLineState* State,
                                     int32_t* Ret);
/* Main thread: port created (10), opened by an application (0), closed (1), about to be
 * deleted (11). */
typedef void (*DorvekVComEvent)(const char* Name, DorvekLineState* State, int32_t* Code);

#ifdef __cplusplus
}
#endif

#endif /* DORVEK_EXTLIB_H */
