#pragma once
// The status socket of the program running on a home: its path, the server the program runs
// and the request `dorvek status` makes. The socket is the owner's and the group dialout's.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace zelk {

// <runtime>/status-<12 hex digits of the home's hash>.sock: one per home, so that several
// programs on several homes each have theirs.
QString StatusSocketPath(const QString& runtimeDir, const QString& home);

class TStatusServer : public QObject {
    Q_OBJECT
public:
    // `reply` makes the answer (a JSON document) on the main thread.
    explicit TStatusServer(std::function<QByteArray()> reply, QObject* parent = nullptr);
    ~TStatusServer() override;

    // Makes the folder and the socket. A socket left by a run that ended is replaced; one a
    // running program answers on, a link, or anything that is not a socket is left alone and
    // the start fails with the reason.
    bool Start(const QString& path, QString* why);

private:
    void Accept();

    std::function<QByteArray()> reply_;
    QString path_;
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// Asks the program on `path`; its answer in `reply`. False with a reason a user understands.
bool RequestStatus(const QString& path, QByteArray& reply, QString* why);

}  // namespace zelk
