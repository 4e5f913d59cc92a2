#pragma once
// The client's side of one Telnet stream, over libtelnet, with no socket in it: bytes from the
// peer go in, the text and the negotiation answers come out; text to send goes in, its wire
// form comes out. Options: the peer may echo and suppress go-ahead, we send our terminal type
// ("dumb" unless told otherwise) when asked and refuse everything else.
//
// Bounded by construction: the text never exceeds the bytes fed in, every answer is at most
// twice as long as what caused it, and libtelnet caps a sub-negotiation (a longer one becomes a
// warning and is dropped). Not synchronised: one thread at a time.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

struct telnet_t;
union telnet_event_t;

namespace zelk {

class TTelnetSession {
public:
    explicit TTelnetSession(QByteArray terminalType = QByteArrayLiteral("dumb"));
    ~TTelnetSession();
    TTelnetSession(const TTelnetSession&) = delete;
    TTelnetSession& operator=(const TTelnetSession&) = delete;

    // Parses bytes from the peer: appends their text to `text` and what must be sent back to
    // `reply`. Once the stream is broken (libtelnet gave up on it) nothing more is parsed and
    // the result is false.
    bool Receive(QByteArrayView bytes, QByteArray& text, QByteArray& reply);
    // The wire form of bytes the user sends: IAC doubled, CR as CR LF.
    QByteArray Encode(QByteArrayView bytes);

    bool Broken() const { return broken_; }

private:
    static void OnEvent(telnet_t*, telnet_event_t* ev, void* self);
    void Event(telnet_event_t* ev);

    QByteArray terminalType_;
    telnet_t* t_ = nullptr;
    QByteArray* text_ = nullptr;  // where the current call puts text and wire bytes
    QByteArray* wire_ = nullptr;
    bool broken_ = false;
};

}  // namespace zelk
