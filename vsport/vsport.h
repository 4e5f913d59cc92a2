#pragma once
// The virtual serial port component: one object per virtual port.
//
// The object is created, used for CreatePort/DeletePort and deleted on the main thread; its
// events are delivered on the main thread. The data and property calls marked below may be
// made from worker threads at the same time (a transfer object's two workers plus the main
// thread). The backend behind CreateVSPort is a pseudo-terminal whose name is a link in the
// virtual port folder; another backend (a CUSE device) can implement the same interface.

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>

namespace zelk {

class VSPort : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~VSPort() override = default;

    // Makes the port `name` (a plain file name) in the folder given at construction. Fails fast
    // (no retries) with the reason in `error`; a failed call leaves nothing behind.
    virtual bool CreatePort(const QString& name, QString* error = nullptr) = 0;
    // errno of the last failed CreatePort (EMFILE/ENFILE: out of descriptors, no use retrying);
    // 0 after a success.
    virtual int LastCreateError() const { return 0; }
    // Removes the link and the port; an application that still has it open sees a hang-up.
    // True when no port is left (also when there was none).
    virtual bool DeletePort() = 0;
    virtual QString PortName() const = 0;     // empty while no port exists
    virtual QString LinkPath() const = 0;     // folder + "/" + name; empty while no port exists
    virtual QString DevicePath() const = 0;   // the device node behind the link; empty while none

    // --- worker-thread safe ---

    // Takes up to maxCount bytes that the application wrote, in order; returns the count taken.
    virtual int ReadData(char* buf, int maxCount) = 0;
    virtual int RxCount() = 0;
    // Delivers bytes to the application, waiting for room while it does not read. Returns the
    // bytes delivered: fewer when no application has the port open (nothing is written then),
    // when timeoutMs passed or when Interrupt() was called during the call.
    // With `session` other than 0, only while the port is open in that session (Session()):
    // bytes meant for a program that has closed the port never reach the next one.
    virtual int WriteData(const char* data, int count, int timeoutMs, uint64_t session = 0) = 0;
    // The current open session: changes at every first open and every last close; 0 while no
    // port exists. Opens and closes the system has reported by then are counted.
    virtual uint64_t Session() = 0;
    virtual bool PortOpened() = 0;
    // Line settings the application set; -1 while no port exists.
    virtual int Baudrate() = 0;
    virtual int StopBits() = 0;   // 0 = 1, 1 = 1.5, 2 = 2 stop bits
    virtual int Parity() = 0;     // 0..4 = none, odd, even, mark, space
    virtual int Databits() = 0;
    virtual int FlowControl() { return 0; }   // 0 none, 1 XON/XOFF, 2 RTS/CTS
    // The settings as the application has them this instant, read from the backend itself
    // (the properties above follow with the driver's events). False where it cannot tell.
    struct Line {
        int baud = -1, stopBits = -1, parity = -1, flow = -1;
    };
    virtual bool ReadLineNow(Line& /*out*/) { return false; }
    // What the application flushed since the last call: bit 0 its input, bit 1 its output.
    // A flush also wakes WaitForActivity.
    virtual int TakeFlushes() { return 0; }
    // Modem-status lines driven into the port; the state is kept even where the backend has
    // no such lines.
    virtual bool SetModemLineA(bool on) = 0;
    virtual bool SetModemLineB(bool on) = 0;
    virtual bool SetModemLineC(bool on) = 0;
    virtual bool SetModemLineD(bool on) = 0;
    virtual bool SetControlFlag(bool on) = 0;
    // Blocks up to timeoutMs until the port has received data or its open state changed, or
    // Interrupt() was called since the previous wait ended (an interrupt while no thread waits
    // ends the next wait at once). Returns true when woken for a reason, false on timeout.
    // A negative timeout waits without limit. `cancel`, when given, also ends the wait once it
    // reads true; it is checked under the same lock Interrupt() takes, so a cancel followed by
    // Interrupt() is never missed.
    virtual bool WaitForActivity(int timeoutMs, const std::atomic<bool>* cancel = nullptr) = 0;
    // Wakes the threads waiting in WaitForActivity and WriteData (a worker that must stop).
    virtual void Interrupt() = 0;

signals:
    // Queued to the main thread. The open event comes before the line settings of that
    // session; each event only when its value really changed.
    void OnOpenClose(bool opened);
    void OnBaudRate(int baudrate);
    void OnLineControl(int stopBits, int parity, int wordLength);
    void OnDTR(bool dtr);
    void OnRTS(bool rts);
};

// While one exists (main thread), ports made or removed record their links in the folder's
// registry once, when the outermost batch ends, instead of once per port. Batches nest.
// CreatePort keeps its all-or-nothing guarantee inside a batch, and a batch that ends early
// (an exception) still records exactly the links that exist. A process killed inside a batch
// leaves that batch's links unrecorded: a later run then treats them as foreign and keeps them.
class VSPortBatch {
public:
    VSPortBatch();
    ~VSPortBatch();
    VSPortBatch(const VSPortBatch&) = delete;
    VSPortBatch& operator=(const VSPortBatch&) = delete;
    static bool Active();
};

// The pseudo-terminal backend. `vspDir` is the folder of the links (callers pass VSPDirPath()).
std::unique_ptr<VSPort> CreateVSPort(const QString& vspDir);

// Removes every port of this process and the links that earlier runs of this program left in
// `vspDir` (as recorded when they were made); nothing else. Main thread. False when something
// could not be removed.
bool ResetAllPorts(const QString& vspDir);

// ResetAllPorts(VSPDirPath()), then lets the events of the removed ports settle.
void ClearSystemVirtualPorts();

}  // namespace zelk
