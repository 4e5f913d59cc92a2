#pragma once
// Turns SIGINT and SIGTERM into a Qt signal on the main thread (self-pipe).

#include <QObject>

class QSocketNotifier;

namespace zelk {

class SignalWatcher : public QObject {
    Q_OBJECT
public:
    explicit SignalWatcher(QObject* parent = nullptr);
    ~SignalWatcher() override;
signals:
    void terminateRequested(int signo);
private:
    void onReadable();
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace zelk
