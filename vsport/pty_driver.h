#pragma once
// The driver thread of the pseudo-terminal backend and the per-port state it shares with the
// port object and the worker threads.
//
// One thread serves every port of the process. It reads the masters of open ports into their
// receive buffers, follows opens and closes of the device nodes and the application's line
// settings (packet-mode notices plus a periodic compare), and hands the resulting events to the
// port's sink. Lock order: PortCore::writeMu, then Driver's list lock, then PortCore::mu.
//
// Open state: inotify IN_OPEN and IN_CLOSE on the device node count the application's
// descriptors, and the master tells the truth whenever the count may be wrong: it reports
// hang-up exactly while nobody has the slave open (the port is opened and closed once when it
// is made, so this holds from the start). inotify merges identical events that follow each
// other, so a count that reaches zero while the slave is still held means either a quick
// reopen (an IN_OPEN is queued behind) or merged opens (none is). While the driver opens the
// slave itself, the watch ignores opens and closes, so every event is an application's.

#include "vsport/pty_termios.h"

#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <vector>

namespace zelk::pty {

// Bounded byte queue; the driver stops reading a master when it is nearly full. The memory is
// taken by the first push and given back by Release() once empty, so that a port nobody uses
// holds none.
class ByteRing {
public:
    explicit ByteRing(size_t capacity) : cap_(capacity) {}
    ~ByteRing() { clear(); }
    ByteRing(const ByteRing&) = delete;
    ByteRing& operator=(const ByteRing&) = delete;
    size_t size() const { return size_; }
    size_t room() const { return cap_ - size_; }
    size_t capacity() const { return cap_; }
    bool held() const { return buf_ != nullptr; }
    void push(const char* data, size_t n);   // n <= room()
    size_t pop(char* out, size_t max);
    void clear() {
        head_ = size_ = 0;
        Release();
    }
    void Release();   // gives the memory back when empty

    // Bytes held by every ring of the process.
    static size_t BytesHeld();

private:
    std::unique_ptr<char[]> buf_;
    size_t cap_;
    size_t head_ = 0;
    size_t size_ = 0;
};

struct PortEvent {
    // Renew: a program left the port locked and the driver may not unlock it; the owner
    // should put a fresh pseudo-terminal behind the link.
    enum Kind : uint8_t { OpenClose, BaudRate, LineControl, Renew };
    Kind kind = OpenClose;
    int a = 0, b = 0, c = 0;
    uint64_t generation = 0;   // which incarnation of the port raised it
};

// State of one port. The port object owns it; the driver holds it while the port is attached.
struct PortCore {
    static constexpr size_t kRxCapacity = 64 * 1024;

    PortCore();
    ~PortCore();
    PortCore(const PortCore&) = delete;
    PortCore& operator=(const PortCore&) = delete;

    void Wake();   // wakes a WriteData waiting for room
    void DrainWake();
    // The descriptor Wake() signals, made by the first writer that has to wait for room (most
    // ports never need one); -1 when the system refused it. Takes mu.
    int WakeFd();
    // The open session as VSPort::Session() reports it. Holds mu.
    uint64_t SessionLocked() const { return exists.load() ? openSeq + 1 : 0; }

    std::mutex writeMu;   // one writer at a time; held while the master is closed
    std::mutex mu;
    std::condition_variable cv;   // data arrived, open state changed, interrupted

    // Guarded by mu.
    int masterFd = -1;
    QString devicePath;
    uint64_t id = 0;              // driver registration; 0 while detached
    int wd = -1;                  // guarded by the driver's list lock
    ByteRing rx{kRxCapacity};
    bool paused = false;          // buffer full: master out of the poll set
    bool hungUp = false;          // master reported hang-up: out of the poll set until an open
    bool inPoll = false;
    uint64_t openSeq = 0;
    std::function<void(const PortEvent&)> sink;

    // Driver thread only (and the creator before attaching).
    int descriptors = 0;           // the application's open descriptors, as the events count them
    uint64_t lastFingerprint = 0;
    // Line settings last reported in this session; unknown (-1) until its first open reports them.
    int postedBaud = -1, postedStopBits = -1, postedParity = -1, postedFlow = -1;

    // Read from any thread.
    std::atomic<bool> exists{false};
    std::atomic<bool> opened{false};
    std::atomic<int> baud{-1}, stopBits{-1}, parity{-1}, flow{-1};
    std::atomic<int> flushes{0};             // bit 0 input, bit 1 output: the application flushed
    std::atomic<uint64_t> generation{0};
    std::atomic<uint64_t> interruptSeq{0};   // changed under mu
    uint64_t waitedSeq = 0;                  // under mu: the interruptSeq the last wait saw
    std::atomic<int64_t> rearmAtMs{0};       // driver: when to try EXTPROC again (0 = never)

private:
    std::atomic<int> wakeFd_{-1};   // eventfd; made once under mu, read by Wake() without it
};

class Driver {
public:
    static Driver& Instance();

    // Starts serving a prepared port: watches core.devicePath and polls the master.
    // Returns 0 or an errno value.
    int Attach(const std::shared_ptr<PortCore>& core);
    // After it returns the driver no longer touches the port's master or raises its events.
    void Detach(const std::shared_ptr<PortCore>& core);
    // Puts the master into the poll set or takes it out, as the port's state asks. Holds core.mu.
    void UpdatePoll(PortCore& core);

    // Returns once the driver thread has handled everything the kernel reported before the
    // call (its events are then posted); false when it did not within timeoutMs.
    bool Settle(int timeoutMs = 5000);
    // Settles when opens or closes are waiting to be handled, so that a caller asking for the
    // session sees the one the kernel knows (cheap otherwise: one poll).
    void CatchUp();

    pid_t ThreadId() const { return tid_.load(); }

    ~Driver();

private:
    Driver();
    void Run();
    std::shared_ptr<PortCore> Find(uint64_t id);
    std::vector<std::shared_ptr<PortCore>> Snapshot();
    int NextTimeout(int64_t now);
    void HandleInotify();
    bool ReadInotify();
    bool OpenQueued(uint64_t id);   // holds the list lock
    bool AwaitRelease(PortCore& core);  // false: the slave stays held by another opener
    bool HeldBeforeQueuedOpens(PortCore& core, const QByteArray& device);
    void Resync();
    void ServiceMaster(const std::shared_ptr<PortCore>& core, uint32_t events);
    void Evaluate(PortCore& core);
    void FirstOpen(PortCore& core);
    void LastClose(PortCore& core);
    void Timers(int64_t now);
    enum class Why { Open, Notice, Tick, Rearm };
    void CheckLine(PortCore& core, Why why, int64_t now);
    bool ReadMaster(PortCore& core, bool* notice);
    static void Post(PortCore& core, PortEvent ev);

    struct Impl;
    std::unique_ptr<Impl> d_;
    std::atomic<pid_t> tid_{0};
};

}  // namespace zelk::pty
