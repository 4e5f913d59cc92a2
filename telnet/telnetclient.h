#pragma once
// The console's Telnet connection: a TCP client, a reader thread of its own and the Telnet
// session. The reader answers the negotiation itself and hands the received text to the
// owner's thread (signal Received, queued); everything else happens on the owner's thread.
//
// Threads: construct, call and destroy on one thread (the owner's, which runs a Qt event loop).
// The reader holds the connection's lock only while it parses what came and sends the answers,
// so Send may wait that long (bounded by kSendTimeoutMs).
//
// Bounded: the reader takes at most kReadChunk bytes at a time, and while kMaxPending bytes of
// text wait for the owner's thread it reads no more (the peer's sends stall), so a flood costs
// no memory. A peer that takes nothing of our answers for kSendTimeoutMs loses the connection.
//
// States:
//   closed  --Open ok-->                                   open
//   closed  --Open fails (ErrorText says why)-->           closed
//   open    --Close, Open-->                               closed (no Ended)
//   open    --the peer closes, a read or send fails, the stream breaks-->  ended: Ended is
//           emitted on the owner's thread after the text that came before; then closed

#include "net/tcpclient.h"
#include "telnet/telnetsession.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace zelk {

class TTelnetClient : public QObject {
    Q_OBJECT
public:
    static constexpr int kReadChunk = 16384;
    static constexpr int kMaxPending = 65536;
    static constexpr int kSendTimeoutMs = 2000;

    explicit TTelnetClient(QObject* parent = nullptr);
    ~TTelnetClient() override;  // closes

    // Longest wait of Open for the handshake, ms.
    void SetConnectTimeout(int ms) { connectTimeoutMs_ = ms; }
    // Connects to `host` (a name or dotted IPv4 address) and `port`, waiting up to the
    // connect time-out; an open connection is closed first. False with ErrorText() on failure.
    bool Open(const QString& host, int port);
    // Closes without a word to the peer. Text not yet delivered is dropped.
    void Close();
    bool IsOpen() const { return open_; }
    // Sends `bytes` in their wire form (IAC doubled, CR as CR LF). False with ErrorText() when
    // not open or the send failed (which ends the connection).
    bool Send(QByteArrayView bytes);
    // Why the last Open or Send failed, or why the connection ended.
    QString ErrorText() const { return error_; }

signals:
    void Received(const QByteArray& text);
    void Ended(const QString& why);

private:
    void ReadLoop();
    // Reader: hands text over, waiting while too much is pending; false when told to stop.
    bool HandOver(const QByteArray& text);
    void PostDelivery();  // under handMu_
    void Deliver();       // owner's thread
    void StopReader();

    int connectTimeoutMs_ = 1000;
    bool open_ = false;  // owner's thread only, as generation_ (counts the Opens)
    unsigned generation_ = 0;
    QString error_;

    std::mutex mu_;  // tcp_ and session_, between the reader and the owner
    TZELKTcpClient tcp_;
    std::unique_ptr<TTelnetSession> session_;

    std::mutex handMu_;  // the hand-over below
    std::condition_variable handCv_;
    QByteArray pending_;
    bool posted_ = false;
    bool ended_ = false;
    QString endWhy_;
    bool stop_ = false;

    std::thread reader_;
};

}  // namespace zelk
