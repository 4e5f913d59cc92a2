#pragma once
// The non-visual core of the discovery window: the listener, the device list, the search, the
// configure command and the mapping lines of a device. The window is a view over it; a run
// without windows never creates one (nobody would see the list).
//
// Main thread only (the thread that created it): replies come from the listener's thread as
// one queued call per batch and are listed here. Messages go through core/msgbox.
//
// Settings (GlobalSet): ScanDevPort (listener port, default 6799), ScanDevAddr (where searches
// and configure commands go, default 255.255.255.255; tests set a loopback address),
// endevscan (open the listener when prepared), DefDevPassword (the window's preset password).

#include "core/types.h"
#include "discovery/musterlist.h"
#include "discovery/musterlistener.h"

#include <QObject>
#include <QStringList>
#include <functional>

namespace zelk {

// The configure panel's entries.
struct TDeviceConfig {
    QString IP;
    QString Mask;
    QString Gateway;   // empty: none
    QString HostName;  // at most 8 characters are meant; cut to the field's 12 bytes
    QString Password;  // may be empty
};

class TMusterCore : public QObject {
    Q_OBJECT
public:
    explicit TMusterCore(QObject* parent = nullptr);
    ~TMusterCore() override;

    TActMuster ActMuster = am_none;
    TMusterList* List() const { return list_; }
    TMusterListener& Listener() { return listener_; }
    // msg_musterdevnum with the current count.
    QString StatusText() const;

    // Closes the listener and, when endevscan is set, binds it to ScanDevPort (written back
    // when missing), empties the list and searches. False when the port could not be bound;
    // true when endevscan is off (nothing is opened: a search binds a port of the system's).
    bool OpenMusterListener();
    // Why the last OpenMusterListener failed (fmt_musterlistenfalse), empty after a success.
    const QString& ListenError() const { return listenError_; }
    void CloseListener() { listener_.Close(); }

    // Empties the list, then sends one search to ScanDevAddr:6799 (binding a port of the
    // system's first when the listener is closed). 0, or the errno of the bind or the send.
    int Search();

    // Whether the device of `row` may be mapped in `runMode`; shows msg_pleaseselectdev (row
    // < 0) or error_devmodenotmatchvspmode otherwise.
    bool CheckMapDevice(int row, TRunMode runMode) const;
    // The value parts of the "VSP" lines that map the device of `row` in `runMode`. `localIP`
    // gives this computer's address for UDP mode (the first local address by default).
    bool GetMapLines(int row, TRunMode runMode, QStringList& lines,
                     const std::function<bool(QString&)>& localIP = {}) const;

    // The language key of the first problem of `cfg` (msg_cfgrconfiperror,
    // msg_cfgrconfmaskerror, msg_cfgrconfhostnameerror); empty when it may be sent.
    static QString ConfigProblem(const TDeviceConfig& cfg);
    // The configure command for `device` (chosen by its MAC). `cfg` must have passed.
    static TMusterPacket ConfigPacket(const TMusterPacket& device, const TDeviceConfig& cfg);

    enum class ConfigResult { NoDevice, Invalid, Declined, SendFailed, Sent };
    // The change-IP action: checks, asks, sends to ScanDevAddr:6799, tells the user to search
    // again. Each outcome but Declined shows its message.
    ConfigResult UpdateDeviceIP(int row, const TDeviceConfig& cfg);

    // Batches handed over from the listener so far (each one queued call).
    uint64_t Batches() const { return batches_; }

signals:
    void StatusChanged(const QString& text);

private:
    void TakeReplies();
    int EnsureListener();
    int SendToDevices(const QByteArray& datagram);

    TMusterListener listener_;
    QString listenError_;
    TMusterList* list_;
    uint64_t batches_ = 0;
};

}  // namespace zelk
