#pragma once
// The service run's side of systemd's notify protocol: READY=1 once the mappings are built,
// STATUS= with what runs, STOPPING=1 when the release starts, and the watchdog when the unit
// asks for one. Outside systemd (no NOTIFY_SOCKET) every call does nothing.

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace zelk {

class TServiceNotifier : public QObject {
    Q_OBJECT
public:
    // `status` gives the text of STATUS=; it is sent again whenever it changes.
    explicit TServiceNotifier(std::function<QString()> status, QObject* parent = nullptr);

    void Ready();
    void Stopping();
    // Whether systemd listens (the process was started by a unit of type notify).
    static bool Listening();

private:
    void Send(const QString& text);
    void RefreshStatus();

    std::function<QString()> status_;
    QString lastStatus_;
    QTimer statusTimer_;
    QTimer watchdog_;
};

}  // namespace zelk
