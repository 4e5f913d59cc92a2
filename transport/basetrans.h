#pragma once
// Thread base of the per-port workers and the per-port transfer object.
//
// Threads: a TBaseMainTransClass lives on the main thread (creation, start, stop, port
// events, destruction). Its workers (TBaseTransClass) run their own loop and reach the main
// thread only through NotifyTCPIPEvent/NotifySerialEvent, which block until the main thread
// ran the hook, and give up when the worker is told to pause or end, so the main thread can
// always pause or end a worker without waiting on itself.

#include "core/settings.h"
#include "core/types.h"
#include "transport/linestate.h"

#include <QObject>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>

namespace zelk {

class VSPort;
class TBaseTransClass;

// Track hook: Sender (the thread), Kind (always 7), PortName, Count, Data. Called on the worker.
using TTrackDataEvent =
    std::function<void(TBaseTransClass* sender, uint8_t kind, const QString& portName, int count, const char* data)>;
using TThreadTCPIPHook = std::function<void(TBaseTransClass* sender, TTCPIPEventType, const TEventData&, bool& terminate)>;
using TThreadSerialHook = std::function<void(TBaseTransClass* sender, TSerialEventType, const TEventData&, bool& terminate)>;

class TBaseTransClass {
public:
    TBaseTransClass();
    virtual ~TBaseTransClass();  // ends and joins; derived classes call EndThread() in theirs
    TBaseTransClass(const TBaseTransClass&) = delete;
    TBaseTransClass& operator=(const TBaseTransClass&) = delete;

    // Filled by the owner before the first Resume.
    QString PortName;
    VSPort* Port = nullptr;
    TThreadTCPIPHook TCPIPEventHook;
    TThreadSerialHook SerialEventHook;
    ThreadPriority Priority = ThreadPriority::Normal;

    // Counters: written by this worker only, read by anyone.
    std::atomic<int64_t> SerialInBytes{0}, NetOutBytes{0}, NetInBytes{0}, SerialOutBytes{0};

    // Track hooks may be set and cleared on the main thread while the worker runs.
    void SetRecvTrackHook(TTrackDataEvent h);
    void SetSendTrackHook(TTrackDataEvent h);

    virtual void InitTrans();

    // Main thread. The thread is created paused; the first Resume starts it.
    void Resume();
    // Asks the worker to pause at its next safe point and waits until it did. False when the
    // worker did not reach a safe point in time (it still pauses there later).
    bool Suspend(int timeoutMs = 30000);
    bool Suspended() const;
    bool Started() const { return started_; }
    // For workers that end by themselves when idle: starts the loop anew after Execute has
    // returned (waiting for a loop that is just returning). Callers serialise it with Resume,
    // Suspend and EndThread.
    void Relaunch();
    // Asks the worker to end and wakes it; EndThread also joins.
    void Terminate();
    void EndThread();
    bool Terminated() const { return terminate_.load(); }
    // Ends the worker's current wait early (the port was opened or closed); any thread.
    void Wake();

protected:
    // The worker's loop; returns when Terminated() or CheckPoint() says so.
    virtual void Execute() = 0;
    // Called when the worker must wake from a wait (pause or end). Default: wakes the port waiters.
    virtual void WakeWorker();

    // Safe point: parks while paused. False when the thread must end.
    bool CheckPoint();
    // Sleeps up to `ms`, ending early when told to pause or end. False when told to end.
    bool SleepFor(int ms);
    // Waits up to `ms` (negative: no limit) for `fd` to become readable, for Wake(), or for a
    // pause/end request. `fd` may be -1.
    bool WaitReadable(int fd, int ms) { return WaitSocket(fd, POLLIN, ms); }
    // The same for any poll events of `fd` (POLLOUT: room to send). True when `fd` is ready.
    bool WaitSocket(int fd, short events, int ms);
    // Descriptor that becomes readable when this worker is woken (Wake, pause, end); for waits
    // inside lower layers. Drained by the next WaitSocket.
    int WakeFd() const { return wakeFd_; }
    // Readable only while a pause or end is requested: cancels long waits in lower layers
    // (a connect) that an ordinary Wake must not end.
    int StopFd() const { return stopFd_; }
    // Waits up to `ms` (negative: no limit) for bytes from the application, an open or close of
    // the port, or a pause/end request.
    bool WaitPortActivity(int ms);
    bool PauseOrEndRequested() const { return pause_.load() || terminate_.load(); }

    void NotifyTCPIPEvent(TTCPIPEventType type, const QString& msg, int value = 0);
    void NotifySerialEvent(TSerialEventType type, const QString& msg, int value = 0);
    void TrackRecv(int count, const char* data);
    void TrackSend(int count, const char* data);

private:
    friend class TPortSide;
    struct HandOver;
    template <typename Hook, typename Type>
    void Notify(const Hook& hook, Type type, const QString& msg, int value);
    void RunOnMain(std::function<void()> fn);
    void ThreadMain();
    void Join();

    pthread_t thread_{};
    bool started_ = false;   // main thread
    std::atomic<bool> running_{false};
    std::atomic<bool> terminate_{false};
    std::atomic<bool> pause_{true};     // created paused
    std::atomic<bool> parked_{false};
    std::atomic<bool> stopWait_{false};  // pause or end requested: ends the port waits
    mutable std::mutex mu_;
    std::condition_variable cv_;         // pause/resume and sleeps
    std::shared_ptr<HandOver> pending_;  // hand-over in progress, under mu_
    std::mutex hookMu_;
    TTrackDataEvent recvTrack_, sendTrack_;
    // Either hook set: read without the lock, so an untracked block costs one load.
    std::atomic<bool> tracked_{false};
    std::mutex notifyMu_;  // one report at a time per thread
    int wakeFd_ = -1;      // eventfd: wakes WaitReadable
    int stopFd_ = -1;      // eventfd: set by pause/end, cleared by Resume
};

// The per-port transfer object: owns the virtual port, the live TVSPInfo and the workers.
class TBaseMainTransClass : public QObject {
    Q_OBJECT
public:
    explicit TBaseMainTransClass(QObject* parent = nullptr);
    ~TBaseMainTransClass() override;

    // Tests and other backends may replace how ports are made (default: the pty backend
    // over VSPDirPath()).
    using PortFactory = std::function<std::unique_ptr<VSPort>()>;
    static void SetPortFactory(PortFactory f);

    bool ActivePortMap() const { return activePortMap_; }
    bool ActiveTrackVSP() const { return activeTrack_; }
    void* IntfItem = nullptr;  // the mapping's row, set by the manager

    QString TCPIPName() { return ReadTCPIPName(); }
    VSPort* Port() const { return port_.get(); }
    int TCPIPTimeout() const;
    ThreadPriority tpPriority() const;
    bool VSPisOpen() const;
    // Refreshes IsOpen and the line values from the port, then returns a copy.
    TVSPInfo VSPInfo();
    QString VSPConfigStr();

    // Live record access for workers and derived classes (guarded).
    TVSPInfo LiveInfo() const;
    // Main thread: takes a state code found by a worker and shows it (OnVSPStateUpdate).
    void ShowState(int state);
    TVSPLineState LineStateCopy() const;
    void ApplyLineState(const TVSPLineState& s);

    std::function<void(QObject* sender, TVSPInfo info)> OnVSPStateUpdate;
    std::function<void(QObject* sender, TVSPInfo info)> OnSyn_RichPacket;
    // errno of the last failed port creation (EMFILE/ENFILE: out of descriptors); 0 otherwise.
    int CreateError() const { return createError_; }

    // Counters shown by the main list: bytes sent to the network and written to the port.
    virtual int64_t NetOutBytes() const { return 0; }
    virtual int64_t SerialOutBytes() const { return 0; }
    // Bytes received from the network and bytes taken from the port.
    virtual int64_t NetInBytes() const { return 0; }
    virtual int64_t SerialInBytes() const { return 0; }

    virtual QString ReadTCPIPName() { return {}; }
    virtual void HandleBaudRate(int baudrate);
    virtual void HandleLineControl(int stopBits, int parity, int wordLength);
    virtual void HandleOpenClose(bool opened);
    virtual void HandleDTR(bool dtr);
    virtual void HandleRTS(bool rts);
    virtual void DispatchTCPIPEvent(void* sender, TTCPIPEventType type, const TEventData& data, bool& terminate);
    virtual void DispatchSerialEvent(void* sender, TSerialEventType type, const TEventData& data, bool& terminate);
    // Raises ZelkError (after the error report) when the port cannot be created.
    virtual bool StartMapping(TVSPInfo& info, bool raiseOnError);
    virtual bool CreateVirtualPort(const QString& name);
    // Raises ZelkError while an application has the port open.
    virtual bool StopMapping(bool terminate);
    // Takes `info` as the live record (its live fields cleared when `reset`).
    virtual void ApplyVSPInfo(const TVSPInfo& info, bool reset);
    virtual bool SetTrackHooks(TTrackDataEvent recv, TTrackDataEvent send);
    virtual bool ClearTrackHooks();

protected:
    // Called after an open or close of the port so that idle workers look again at once.
    virtual void WakeWorkers() {}
    // Derived destructors call this first: the base part of destruction needs the port.
    void DestroyBase();
    void SetActivePortMap(bool on) { activePortMap_ = on; }
    void SetLiveInfo(const TVSPInfo& info);
    // Inside the handler of a start that failed part-way: stops what was started, marks the
    // mapping as not created, and raises the error again when `raiseOnError`; else false.
    bool StartFailed(TVSPInfo& info, bool raiseOnError);
    // After the port is made: the record and the live record say so, and the network side is
    // active as the line says.
    void MarkPortCreated(TVSPInfo& info);
    template <typename F> void UpdateLiveInfo(F&& f) {
        std::lock_guard lock(infoMu_);
        f(info_);
    }
    void RaiseStateUpdate();
    // Live fields a mode derives from the record, set under the same lock as the record.
    virtual void DeriveLiveInfo(TVSPInfo&) {}
    // Routes a worker's events to this mapping's dispatchers; the worker takes its name and
    // priority from the mapping.
    void AttachWorker(TBaseTransClass& worker, const QString& portName, ThreadPriority prio);
    // Points the data-tracking hooks of every worker at recv/send (both empty: tracking ends).
    bool HookTracking(std::initializer_list<TBaseTransClass*> workers, TTrackDataEvent recv, TTrackDataEvent send);
    bool activeTrack_ = false;

private:
    std::unique_ptr<VSPort> port_;
    mutable std::mutex infoMu_;
    TVSPInfo info_;
    TVSPLineState lineState_{};
    bool activePortMap_ = false;
    bool destroyed_ = false;
    int createError_ = 0;
};

// Stack of a worker thread: its loops keep their buffers on the heap.
constexpr size_t kWorkerStackBytes = 256 * 1024;

// Creation retry of a virtual port: tries, pause between them.
constexpr int kCreatePortTries = 4;
constexpr int kCreatePortPauseMs = 100;

}  // namespace zelk
