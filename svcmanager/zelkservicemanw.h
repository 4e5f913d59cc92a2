#pragma once
// The service manager's window: whether ZELKService is registered, and five buttons that
// register, start, stop, remove it and close the program. Main thread only.

#include "service/serviceregistry.h"

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class QTimer;

namespace zelk {

class TZELKServiceManW : public QWidget {
    Q_OBJECT
public:
    // `root`: the unit root (empty: the system's). `programDir`: where dorvek must be.
    explicit TZELKServiceManW(const QString& root, const QString& programDir, QWidget* parent = nullptr);

    QLabel* UI_ZELKServiceState() const { return state_; }
    QPushButton* Button1() const { return install_; }
    QPushButton* Button5() const { return start_; }
    QPushButton* Button2() const { return stop_; }
    QPushButton* Button3() const { return remove_; }
    QPushButton* Button4() const { return exit_; }
    QTimer* Timer1() const { return timer_; }

private:
    void RefreshState();
    void Install();
    void Start();
    void Stop();
    void Remove();
    // The text of `key` with the reason. Start, stop and removal say nothing when they work,
    // but a failure must not pass for success.
    void ReportFailure(const char* key, const QString& why);

    TServiceRegistry registry_;
    QString programDir_;
    QLabel* state_;
    QPushButton* install_;
    QPushButton* start_;
    QPushButton* stop_;
    QPushButton* remove_;
    QPushButton* exit_;
    QTimer* timer_;
};

}  // namespace zelk
