/* Example extension library for dorvek: counts the bytes of every port and turns the line ends a
 * program writes (LF) into the CR a device expects, one byte for one, so a block never grows.
 *
 * Build (also built by the project's CMake as build/examples/extdllp.so):
 *   cc -shared -fPIC -O2 -I<dorvek source>/include -o extdllp.so lineends.c -lpthread
 * Enable: put extdllp.so beside dorvek (or in its --home folder) and set ExtDll=extdllp.so in
 * [GlobalSet] of ZELK.INI (that is the default name). At each close of a port, and at the end,
 * it prints the counts on stderr.
 */
#include <dorvek/extlib.h>

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))
#define MAX_PORTS 4096

struct port_count {
    char name[64];
    long long to_device, to_program;
};

/* Calls come from every port's two threads at once: one lock around the table. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct port_count ports[MAX_PORTS];
static int nports;

static struct port_count* find(const char* name) {
    for (int i = 0; i < nports; ++i)
        if (strcmp(ports[i].name, name) == 0) return &ports[i];
    if (nports == MAX_PORTS) return NULL;
    struct port_count* p = &ports[nports++];
    snprintf(p->name, sizeof p->name, "%s", name);
    return p;
}

static void count(const char* name, int32_t n, int to_device) {
    if (n <= 0) return;
    pthread_mutex_lock(&lock);
    struct port_count* p = find(name);
    if (p) {
        if (to_device) p->to_device += n;
        else p->to_program += n;
    }
    pthread_mutex_unlock(&lock);
}

static void print(const char* name) {
    pthread_mutex_lock(&lock);
    for (int i = 0; i < nports; ++i)
        if (!name || strcmp(ports[i].name, name) == 0)
            fprintf(stderr, "extdllp: %s: %lld bytes to the device, %lld to the program\n", ports[i].name,
                    ports[i].to_device, ports[i].to_program);
    pthread_mutex_unlock(&lock);
}

EXPORT void InitExtDll(int32_t* x) { (void)x; }

EXPORT void FreeExtDll(int32_t* x) {
    (void)x;
    print(NULL);
}

/* Program -> device: LF becomes CR. */
EXPORT void VComRecEvent(const char* name, const char* data, int32_t n, char* out, int32_t* out_n,
                         DorvekLineState* state, int32_t* ret) {
    (void)state;
    for (int32_t i = 0; i < n; ++i) out[i] = data[i] == '\n' ? '\r' : data[i];
    *out_n = n;
    *ret = 0;
    count(name, n, 1);
}

EXPORT void AfterVComRecEvent(const char* name, char* data, int32_t n, char* data2, int32_t* out_n,
                              DorvekLineState* state, int32_t* ret) {
    (void)name, (void)data, (void)n, (void)data2, (void)out_n, (void)state;
    *ret = 1;
}

EXPORT void NetQueryEvent(const char* name, char* out, int32_t* out_n, DorvekLineState* state, int32_t* ret) {
    (void)name, (void)out, (void)out_n, (void)state;
    *ret = 1; /* nothing of our own to send */
}

/* Device -> program: passed on as it is, only counted. */
EXPORT void NetRecEvent(const char* name, const char* data, int32_t n, char* out, int32_t* out_n,
                        DorvekLineState* state, int32_t* ret) {
    (void)data, (void)out, (void)out_n, (void)state;
    count(name, n, 0);
    *ret = 1;
}

EXPORT void AfterNetRecEvent(const char* name, char* data, int32_t n, char* data2, int32_t* out_n, int32_t* ret) {
    (void)name, (void)data, (void)n, (void)data2, (void)out_n;
    *ret = 1;
}

EXPORT void VComQueryEvent(const char* name, char* out, int32_t* out_n, DorvekLineState* state, int32_t* ret) {
    (void)name, (void)out, (void)out_n, (void)state;
    *ret = 1;
}

EXPORT void VComEvent(const char* name, DorvekLineState* state, int32_t* code) {
    (void)state;
    if (*code == DORVEK_PORT_CLOSED) print(name);
}
