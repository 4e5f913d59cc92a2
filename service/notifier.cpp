/*
 * Reports the service's state to systemd through sd_notify. Ready announces the start and begins a
 * periodic status check, which sends text only when it has changed; Stopping ends that check.
 * Watchdog pings run on their own timer from construction on, independent of both.
 */
#include "service/notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace zelk {

namespace {
constexpr int kStatusMs = 2000;
}

TServiceNotifier::TServiceNotifier(std::function<QString()> status, QObject* parent)
    : QObject(parent), status_(std::move(status)) {
    statusTimer_.setInterval(kStatusMs);
    connect(&statusTimer_, &QTimer::timeout, this, &TServiceNotifier::RefreshStatus);
    uint64_t usec = 0;
    // Dividing microseconds by 2000 gives half the period in milliseconds: 30000000 becomes 15000.
    // The minimum of 1 avoids a zero interval, which would fire constantly.
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        // Pinged from the main thread: a loop that hangs stops the pings and systemd restarts us.
        watchdog_.setInterval(static_cast<int>(std::max<uint64_t>(usec / 2000, 1)));
        connect(&watchdog_, &QTimer::timeout, this, [this] { Send(QStringLiteral("WATCHDOG=1")); });
        watchdog_.start();
        Send(QStringLiteral("WATCHDOG=1"));
    }
}

bool TServiceNotifier::Listening() { return !qEnvironmentVariableIsEmpty("NOTIFY_SOCKET"); }

void TServiceNotifier::Send(const QString& text) {
    if (!Listening()) return;
    sd_notify(0, text.toUtf8().constData());
}

void TServiceNotifier::Ready() {
    // Remembered so that the first refresh stays silent unless the text has changed.
    lastStatus_ = status_ ? status_() : QString();
    Send(QStringLiteral("READY=1\nSTATUS=") + lastStatus_);
    statusTimer_.start();
}

void TServiceNotifier::Stopping() {
    statusTimer_.stop();
    Send(QStringLiteral("STOPPING=1\nSTATUS=releasing the ports"));
}

void TServiceNotifier::RefreshStatus() {
    const QString now = status_ ? status_() : QString();
    if (now == lastStatus_) return;
    lastStatus_ = now;
    Send(QStringLiteral("STATUS=") + now);
}

}  // namespace zelk
