/*
 * Runs a Telnet connection on two threads: the reader takes bytes from the socket, has the session
 * split them into text and answers, sends the answers and gathers the text, which a queued call
 * then emits on the owner's thread. mu_ guards the socket and the session, handMu_ the hand-over,
 * and the two are never held together. Open closes the old connection first, and Close joins the
 * reader before it disconnects, so two readers never run at once.
 */
#include "telnet/telnetclient.h"

#include "core/error.h"
#include "core/msgtext.h"
#include "core/postqueued.h"

#include <QMetaObject>
#include <sys/socket.h>

namespace zelk {

TTelnetClient::TTelnetClient(QObject* parent) : QObject(parent) {
    tcp_.SetRecvBufferSize(kReadChunk);
    tcp_.SetInputLimit(kReadChunk);
    tcp_.SetSendTimeout(kSendTimeoutMs);
}

TTelnetClient::~TTelnetClient() { Close(); }

bool TTelnetClient::Open(const QString& host, int port) {
    Close();
    error_.clear();
    {
        std::lock_guard lock(mu_);
        tcp_.SetHost(host);
        tcp_.SetPort(port);
        tcp_.SetConnectTimeout(connectTimeoutMs_);
        try {
            tcp_.Connect();
        } catch (const ZelkError& e) {
            error_ = e.message();
            return false;
        }
        session_ = std::make_unique<TTelnetSession>();
    }
    {
        std::lock_guard lock(handMu_);
        pending_.clear();
        // Reset before the new reader starts: a stop_ left true by the last Close would make
        // HandOver refuse the first text.
        posted_ = ended_ = stop_ = false;
        endWhy_.clear();
    }
    open_ = true;
    ++generation_;
    reader_ = std::thread([this] { ReadLoop(); });
    return true;
}

void TTelnetClient::StopReader() {
    if (!reader_.joinable()) return;
    {
        std::lock_guard lock(handMu_);
        // Set under handMu_, so that a reader between testing the condition and falling asleep
        // cannot miss the notify.
        stop_ = true;
    }
    handCv_.notify_all();
    // Wakes a reader waiting for data; the descriptor itself stays until Disconnect below.
    if (const int fd = tcp_.Socket(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    reader_.join();
}

void TTelnetClient::Close() {
    StopReader();
    std::lock_guard lock(mu_);
    tcp_.Disconnect(false);
    tcp_.ClearInput();
    open_ = false;
}

bool TTelnetClient::Send(QByteArrayView bytes) {
    if (!open_) {
        error_ = QStringLiteral("Not connected");
        return false;
    }
    std::lock_guard lock(mu_);
    try {
        tcp_.Send(session_->Encode(bytes));
    } catch (const ZelkError& e) {
        error_ = e.message();
        return false;
    }
    return true;
}

void TTelnetClient::ReadLoop() {
    QString why;
    for (;;) {
        // Waits without mu_, so that Send can take the lock while the connection is idle.
        tcp_.WaitReadable(-1);
        QByteArray text;
        bool alive = true;
        {
            std::lock_guard lock(mu_);
            alive = tcp_.Connected();
            QByteArray reply;
            const QByteArray in = tcp_.TakeInput(kReadChunk);
            if (!session_->Receive(in, text, reply)) {
                why = MsgFmt("msg_telnetbroken");
                alive = false;
            } else if (!reply.isEmpty()) {
                try {
                    tcp_.Send(reply);
                } catch (const ZelkError& e) {
                    why = e.message();
                    alive = false;
                }
            }
            if (alive && tcp_.InputSize() == 0 && tcp_.Socket() < 0) alive = false;
            if (!alive && why.isEmpty()) why = tcp_.LastError();
        }
        // Handed over before alive is tested, so text parsed in the connection's last turn still
        // comes ahead of the end.
        if (!text.isEmpty() && !HandOver(text)) return;
        if (!alive) break;
    }
    std::lock_guard lock(handMu_);
    if (stop_) return;
    ended_ = true;
    endWhy_ = why;
    PostDelivery();
}

bool TTelnetClient::HandOver(const QByteArray& text) {
    std::unique_lock lock(handMu_);
    // The limit is tested before the text is added, so pending_ can pass it by one chunk: 65535
    // bytes waiting plus 16384 make 81919.
    handCv_.wait(lock, [this] { return stop_ || pending_.size() < kMaxPending; });
    if (stop_) return false;
    pending_ += text;
    PostDelivery();
    return true;
}

void TTelnetClient::PostDelivery() {
    // One queued call serves all text gathered until it runs; Deliver clears the flag under the
    // same lock.
    if (posted_) return;
    posted_ = true;
    PostQueued(this, [this] { Deliver(); });
}

void TTelnetClient::Deliver() {
    QByteArray text;
    bool ended = false;
    QString why;
    {
        std::lock_guard lock(handMu_);
        posted_ = false;
        if (stop_) return;  // a delivery from a connection closed meanwhile
        text.swap(pending_);
        ended = ended_;
        why = endWhy_;
    }
    handCv_.notify_all();
    // Kept from before the signal: a receiver that calls Open leaves open_ true again, and only
    // the changed count shows that the connection is another one.
    const unsigned generation = generation_;
    if (!text.isEmpty()) emit Received(text);
    // A receiver may have closed or reopened meanwhile: the end was that connection's.
    if (!ended || !open_ || generation != generation_) return;
    Close();
    error_ = why;
    emit Ended(why);
}

}  // namespace zelk
