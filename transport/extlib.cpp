#include "transport/extlib.h"

#include "include/dorvek/extlib.h"
#include "transport/basetrans.h"

#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <mutex>

namespace zelk::extlib {

namespace {

struct Exports {
    DorvekInitExtDll init = nullptr;
    DorvekFreeExtDll free = nullptr;
    DorvekVComRecEvent vcomRec = nullptr;
    DorvekAfterVComRecEvent afterVcomRec = nullptr;
    DorvekVComQueryEvent vcomQuery = nullptr;
    DorvekNetRecEvent netRec = nullptr;
    DorvekAfterNetRecEvent afterNetRec = nullptr;
    DorvekNetQueryEvent netQuery = nullptr;
    DorvekVComEvent vcomEvent = nullptr;
};

// Written on the main thread before gLoaded turns true and after it turned false for good;
// the workers read it only while gLoaded is true.
void* gHandle = nullptr;
Exports gFn;
std::atomic<bool> gLoaded{false};
std::atomic<bool> gOffReported{false};
std::mutex gReportMu;
std::function<void(const QString&)> gReport;

void Report(const QString& text) {
    std::lock_guard lock(gReportMu);
    if (gReport) gReport(text);
    else std::fprintf(stderr, "%s\n", qPrintable(text));
}

// A data call failed: no export but FreeExtDll is called again in this run.
void SwitchOff(const char* call) {
    gLoaded = false;
    if (!gOffReported.exchange(true))
        Report(QStringLiteral("extension library switched off: %1 failed (threw an exception); data flows unchanged")
                   .arg(QLatin1String(call)));
}

template <class F>
bool Resolve(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(handle, name));
    return out != nullptr;
}

// One call's buffers: the port's name, a zero-filled output buffer and the state copy.
struct Call {
    explicit Call(TBaseMainTransClass* owner, const QString& name) : owner(owner), name(name.toLocal8Bit()) {
        state = given = owner->LineStateCopy();
    }
    // Only the modem lines this call changed go back: the port's other thread may have set
    // others meanwhile, and an old copy must not undo them.
    void ApplyLines() {
        TVSPLineState now = owner->LineStateCopy();
        for (uint8_t TVSPLineState::*line :
             {&TVSPLineState::ModemLineA, &TVSPLineState::ModemLineB, &TVSPLineState::ModemLineC, &TVSPLineState::ModemLineD})
            if (state.*line != given.*line) now.*line = state.*line;
        owner->ApplyLineState(now);
    }
    char* Out() {
        // Made on a thread's first call: threads of a run without a library carry nothing.
        thread_local std::unique_ptr<char[]> buf;
        if (!buf) buf = std::make_unique<char[]>(DORVEK_EXT_BUFSIZE);
        std::memset(buf.get(), 0, DORVEK_EXT_BUFSIZE);
        return buf.get();
    }
    TBaseMainTransClass* owner;
    QByteArray name;
    TVSPLineState state{}, given{};
    int32_t outCount = 0;
    int32_t ret = 1;
};

int Clamp(int32_t n) { return std::clamp<int32_t>(n, 0, kTransBufSize); }

// The output of a handled data call replaces the block in `buf`.
void TakeOutput(Call& c, const char* out, char* buf, int& count) {
    count = Clamp(c.outCount);
    if (count > 0) std::memcpy(buf, out, static_cast<size_t>(count));
    c.ApplyLines();
}

}  // namespace

bool Loaded() { return gLoaded.load(std::memory_order_acquire); }

void SetReport(std::function<void(const QString&)> report) {
    std::lock_guard lock(gReportMu);
    gReport = std::move(report);
}

bool Load(const QString& folder, const QString& name, QString* why) {
    const auto fail = [&](const QString& reason) {
        if (why) *why = reason;
        return false;
    };
    if (gHandle) return fail(QStringLiteral("an extension library is loaded already"));
    // A settings file names a library beside the program, never one elsewhere on the disk.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String(".."))
        return fail(QStringLiteral("extension library \"%1\" refused: ExtDll must be a file name in %2").arg(name, folder));
    const QString path = folder + name;
    const QFileInfo file(path);
    if (!file.exists()) return fail(QStringLiteral("no extension library: %1 does not exist").arg(path));
    if (!file.isFile()) return fail(QStringLiteral("extension library %1 not loaded: it is not a file").arg(path));
    void* h = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return fail(QStringLiteral("extension library %1 not loaded: %2").arg(path, QString::fromLocal8Bit(::dlerror())));
    Exports f;
    const char* missing = nullptr;
    struct Need {
        const char* name;
        bool ok;
    };
    const Need needs[] = {{"InitExtDll", Resolve(h, "InitExtDll", f.init)},
                          {"FreeExtDll", Resolve(h, "FreeExtDll", f.free)},
                          {"VComRecEvent", Resolve(h, "VComRecEvent", f.vcomRec)},
                          {"AfterVComRecEvent", Resolve(h, "AfterVComRecEvent", f.afterVcomRec)},
                          {"VComQueryEvent", Resolve(h, "VComQueryEvent", f.vcomQuery)},
                          {"NetRecEvent", Resolve(h, "NetRecEvent", f.netRec)},
                          {"AfterNetRecEvent", Resolve(h, "AfterNetRecEvent", f.afterNetRec)},
                          {"NetQueryEvent", Resolve(h, "NetQueryEvent", f.netQuery)},
                          {"VComEvent", Resolve(h, "VComEvent", f.vcomEvent)}};
    for (const Need& n : needs)
        if (!n.ok && !missing) missing = n.name;
    if (missing) {
        ::dlclose(h);
        return fail(QStringLiteral("extension library %1 not used: it does not export %2").arg(path, QLatin1String(missing)));
    }
    try {
        int32_t x = 0;
        f.init(&x);
    } catch (...) {
        ::dlclose(h);
        return fail(QStringLiteral("extension library %1 not used: InitExtDll failed (threw an exception)").arg(path));
    }
    gHandle = h;
    gFn = f;
    gOffReported = false;
    gLoaded.store(true, std::memory_order_release);
    return true;
}

void Unload() {
    gLoaded = false;
    if (!gHandle) return;
    gFn.vcomQuery = nullptr;
    try {
        static int32_t zero = 0;
        gFn.free(&zero);
    } catch (...) {
        Report(QStringLiteral("extension library: FreeExtDll failed (threw an exception)"));
    }
    ::dlclose(gHandle);
    gHandle = nullptr;
    gFn = {};
}

namespace {

// A data call whose output, when the library handled it, replaces the block in `buf`.
template <class Invoke>
bool DataCall(TBaseMainTransClass* owner, const QString& name, const char* what, int32_t presetRet, char* buf,
              int& count, Invoke invoke) {
    if (!Loaded() || !owner) return false;
    Call c(owner, name);
    char* out = c.Out();
    c.ret = presetRet;
    try {
        invoke(c, out);
    } catch (...) {
        SwitchOff(what);
        return false;
    }
    if (c.ret != 0) return false;
    TakeOutput(c, out, buf, count);
    return true;
}

}  // namespace

bool VComRecEvent(TBaseMainTransClass* owner, const QString& name, char* buf, int& count) {
    // The one call whose Ret starts at "handled".
    return DataCall(owner, name, "VComRecEvent", 0, buf, count, [&](Call& c, char* out) {
        gFn.vcomRec(c.name.constData(), buf, count, out, &c.outCount, &c.state, &c.ret);
    });
}

bool NetRecEvent(TBaseMainTransClass* owner, const QString& name, char* buf, int& count) {
    return DataCall(owner, name, "NetRecEvent", 1, buf, count, [&](Call& c, char* out) {
        gFn.netRec(c.name.constData(), buf, count, out, &c.outCount, &c.state, &c.ret);
    });
}

bool NetQueryEvent(TBaseMainTransClass* owner, const QString& name, char* buf, int& count) {
    return DataCall(owner, name, "NetQueryEvent", 1, buf, count, [&](Call& c, char* out) {
        gFn.netQuery(c.name.constData(), out, &c.outCount, &c.state, &c.ret);
    });
}

bool VComQueryEvent(TBaseMainTransClass* owner, const QString& name, char* buf, int& count) {
    return DataCall(owner, name, "VComQueryEvent", 1, buf, count, [&](Call& c, char* out) {
        gFn.vcomQuery(c.name.constData(), out, &c.outCount, &c.state, &c.ret);
    });
}

void AfterVComRecEvent(TBaseMainTransClass* owner, const QString& name, char* buf, int& count) {
    if (!Loaded() || !owner) return;
    Call c(owner, name);
    c.outCount = count;
    try {
        gFn.afterVcomRec(c.name.constData(), buf, count, buf, &c.outCount, &c.state, &c.ret);
    } catch (...) {
        SwitchOff("AfterVComRecEvent");
        return;
    }
    count = std::min(Clamp(c.outCount), std::max(count, 0));
    if (c.ret == 0) c.ApplyLines();
}

void AfterNetRecEvent(TBaseMainTransClass* owner, const QString& name, char* buf, int& count) {
    if (!Loaded() || !owner) return;
    Call c(owner, name);
    c.outCount = count;
    try {
        gFn.afterNetRec(c.name.constData(), buf, count, buf, &c.outCount, &c.ret);
    } catch (...) {
        SwitchOff("AfterNetRecEvent");
        return;
    }
    count = std::min(Clamp(c.outCount), std::max(count, 0));
    if (c.ret == 0) c.ApplyLines();   // it had no state block: no line changes
}

void VComEvent(TBaseMainTransClass* owner, const QString& name, int code) {
    if (!Loaded() || !owner) return;
    Call c(owner, name);
    int32_t inout = code;
    try {
        gFn.vcomEvent(c.name.constData(), &c.state, &inout);
    } catch (...) {
        // Also raised while a port is deleted at destruction, where it could only end the
        // process: treated like a failing data call.
        SwitchOff("VComEvent");
        return;
    }
    if (code == pe_opened || code == pe_closed) c.ApplyLines();
}

}  // namespace zelk::extlib
