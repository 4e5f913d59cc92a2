/*
 * Finds devices by datagram, keeps the answers in a list and turns a chosen row into mapping lines
 * or a configure command. The listener's notification posts a call to this object, which drains
 * the waiting replies, adds them to the list and announces the new count. Searches and configure
 * commands share one send path that opens the listener first if needed. Row numbers are checked
 * against the current list before use, because a new search empties it.
 */
#include "discovery/mustercore.h"

#include "core/globals.h"
#include "core/msgbox.h"
#include "core/msgtext.h"
#include "core/netinfo.h"
#include "core/postqueued.h"
#include "core/settings.h"
#include "net/sockets.h"
#include <cerrno>
#include <cstring>

namespace zelk {

namespace {

const QString kSource = QStringLiteral("Tmusterw");

void Info(const char* key) {
    ShowInfoMsg(GetMsgText(QLatin1String(key)), kSource);
}

// Anything but rm_master becomes "Server", so GetMapLines calls it for master and slave only.
QString RunModeWord(TRunMode mode) {
    // The device listens in work mode 1, so this computer is its client, and the other way.
    return mode == rm_master ? QStringLiteral("Client") : QStringLiteral("Server");
}

}  // namespace

// The list is a child of this object and Qt deletes it, which is why the destructor deals with the
// listener alone.
TMusterCore::TMusterCore(QObject* parent) : QObject(parent), list_(new TMusterList(this)) {
    // The callback only posts. Adding replies right here would change the list and emit signals on
    // the listener's thread.
    listener_.SetNotify([this] { PostQueued(this, [this] { TakeReplies(); }); });
}

TMusterCore::~TMusterCore() {
    // The thread ends before the object it posts to.
    listener_.Close();
}

QString TMusterCore::StatusText() const {
    return MsgFmt("msg_musterdevnum", {list_->Count()});
}

bool TMusterCore::OpenMusterListener() {
    // Closing first frees the port, so the same number can be bound again, and leaves nothing open
    // when endevscan is off.
    listener_.Close();
    listenError_.clear();
    // Read ahead of the endevscan check, so a missing setting is written back even when scanning
    // is off.
    const int32_t port = GlobalInt("ScanDevPort");
    if (!GGlobalSet.endevscan) return true;
    // The range is tested before the cast, which would turn 70000 into 4464. EINVAL sends a bad
    // setting down the same error path as a failed bind.
    const int err = port < 0 || port > 65535 ? EINVAL : listener_.Open(static_cast<uint16_t>(port));
    if (err != 0) {
        listenError_ = MsgFmt("fmt_musterlistenfalse", {port, QString::fromLocal8Bit(std::strerror(err))});
        return false;
    }
    // The result is not used: true from here means that the port is bound, not that the search
    // went out.
    Search();
    return true;
}

int TMusterCore::EnsureListener() {
    // An open listener keeps its port; port 0 lets the system choose one.
    return listener_.IsOpen() ? 0 : listener_.Open(0);
}

int TMusterCore::SendToDevices(const QByteArray& datagram) {
    if (const int err = EnsureListener()) return err;
    return listener_.Send(datagram, GlobalText("ScanDevAddr"), kMusterDevicePort);
}

int TMusterCore::Search() {
    // Drained before the list is cleared, otherwise waiting answers would show up as results of
    // the new search.
    listener_.TakeReplies();  // answers to an earlier search
    list_->Clear();
    // Announced before sending, so the shown count matches the emptied list even if the send
    // fails.
    emit StatusChanged(StatusText());
    TMusterPacket search;
    search.PacketType = mpt_search;
    return SendToDevices(EncodeMusterPacket(search));
}

void TMusterCore::TakeReplies() {
    const std::vector<TMusterPacket> replies = listener_.TakeReplies();
    // Search drains the listener as well, so a call already queued may find nothing. It is then
    // not counted as a batch.
    if (replies.empty()) return;
    ++batches_;
    if (list_->AddAll(replies) > 0) emit StatusChanged(StatusText());
}

bool TMusterCore::CheckMapDevice(int row, TRunMode runMode) const {
    // The upper bound also catches a row remembered from before a search emptied the list.
    if (row < 0 || row >= list_->Count()) {
        Info("msg_pleaseselectdev");
        return false;
    }
    if (DevModeToRunMode(list_->Device(row).WorkMode) != runMode) {
        Info("error_devmodenotmatchvspmode");
        return false;
    }
    return true;
}

bool TMusterCore::GetMapLines(int row, TRunMode runMode, QStringList& lines,
                              const std::function<bool(QString&)>& localIP) const {
    // Cleared before the checks, so a caller gets no stale lines when the result is false.
    lines.clear();
    if (!CheckMapDevice(row, runMode)) return false;
    const TMusterPacket& dev = list_->Device(row);
    const int ports = dev.UsablePorts();
    const QString active = QStringLiteral("Active");
    if (runMode == rm_master || runMode == rm_slave) {
        for (int i = 0; i < ports; ++i)
            lines << QStringLiteral("%1:%2;%3;%4")
                         .arg(IPToStr(dev.PortAddr[size_t(i)]))
                         .arg(dev.PortNum[size_t(i)])
                         .arg(active, RunModeWord(runMode));
        return true;
    }
    QString local;
    // UDP lines start with this computer's address, so without one there is nothing to build. This
    // failure shows no message, unlike those of CheckMapDevice.
    if (!(localIP ? localIP(local) : GetFirstLocalIP(local)) || local.isEmpty()) return false;
    const QString udp = QStringLiteral("UDP_BC");
    if (dev.WorkMode == 3) {
        lines << QStringLiteral("%1:%2;%3:%4;%5;%6")
                     .arg(local)
                     .arg(dev.PortNum[0])
                     .arg(QStringLiteral("255.255.255.255"))
                     .arg(dev.PortNum[1])
                     .arg(active, udp);
    } else {
        // Other UDP devices get one line per port, aimed at the device's own address instead of
        // the broadcast one.
        for (int i = 0; i < ports; ++i)
            lines << QStringLiteral("%1:%2;%3:%4;%5;%6")
                         .arg(local)
                         .arg(dev.PortNum[size_t(i)])
                         .arg(IPToStr(dev.DevIP))
                         .arg(dev.PortAddrValue(i))
                         .arg(active, udp);
    }
    return true;
}

QString TMusterCore::ConfigProblem(const TDeviceConfig& cfg) {
    TIPBytes ip;
    // Both tests must pass because ConfigPacket ignores the results of StrToIP. `ip` is scratch
    // space. The order of the checks decides which problem is named when there are several.
    if (!IsValidIP(cfg.IP, 0) || !StrToIP(cfg.IP, ip)) return QStringLiteral("msg_cfgrconfiperror");
    if (!cfg.Gateway.isEmpty() && (!IsValidIP(cfg.Gateway, 0) || !StrToIP(cfg.Gateway, ip)))
        return QStringLiteral("msg_cfgrconfiperror");
    if (!IsValidIP(cfg.Mask, 2) || !StrToIP(cfg.Mask, ip)) return QStringLiteral("msg_cfgrconfmaskerror");
    if (cfg.HostName.isEmpty()) return QStringLiteral("msg_cfgrconfhostnameerror");
    return QString();
}

TMusterPacket TMusterCore::ConfigPacket(const TMusterPacket& device, const TDeviceConfig& cfg) {
    TMusterPacket p;
    p.PacketType = mpt_config;
    p.MacAddr = device.MacAddr;
    StrToIP(cfg.IP, p.DevIP);
    StrToIP(cfg.Mask, p.DevMask);
    // An empty gateway passes ConfigProblem, so it is skipped and the field stays as a new packet
    // has it.
    if (!cfg.Gateway.isEmpty()) StrToIP(cfg.Gateway, p.DevGateway);
    PutDeviceText(cfg.HostName, p.HostName.data(), p.HostName.size());
    PutDeviceText(cfg.Password, p.ConfigPass.data(), p.ConfigPass.size());
    return p;
}

TMusterCore::ConfigResult TMusterCore::UpdateDeviceIP(int row, const TDeviceConfig& cfg) {
    if (row < 0 || row >= list_->Count()) {
        Info("msg_pleaseselectdev");
        return ConfigResult::NoDevice;
    }
    // Checked before the question, so the user is not asked to confirm settings that would then be
    // refused.
    const QString problem = ConfigProblem(cfg);
    if (!problem.isEmpty()) {
        ShowInfoMsg(GetMsgText(problem), kSource);
        return ConfigResult::Invalid;
    }
    if (!AskYesNo(GetMsgText(QStringLiteral("msg_deviceneedrestyesno")), GetMsgText(QStringLiteral("fmt_normal_title"))))
        return ConfigResult::Declined;
    if (const int err = SendToDevices(EncodeMusterPacket(ConfigPacket(list_->Device(row), cfg)))) {
        ShowErrorMsg(SockErrorText(err, QStringLiteral("sendto")), kSource);
        return ConfigResult::SendFailed;
    }
    // Sent means that the send call succeeded. No answer is awaited here, and the listed entry
    // keeps its old values.
    Info("msg_rconfigokf5reload");
    return ConfigResult::Sent;
}

}  // namespace zelk
