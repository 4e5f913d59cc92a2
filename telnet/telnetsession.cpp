#include "telnet/telnetsession.h"

#include <libtelnet.h>

namespace zelk {

namespace {

// What we do (us) and let the peer do (him); anything else is refused by libtelnet itself.
const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_TTYPE, TELNET_WILL, TELNET_DONT},
    {-1, 0, 0},
};

}  // namespace

TTelnetSession::TTelnetSession(QByteArray terminalType) : terminalType_(std::move(terminalType)) {
    t_ = telnet_init(kOptions, &TTelnetSession::OnEvent, 0, this);
    broken_ = t_ == nullptr;
}

TTelnetSession::~TTelnetSession() {
    if (t_) telnet_free(t_);
}

void TTelnetSession::OnEvent(telnet_t*, telnet_event_t* ev, void* self) { static_cast<TTelnetSession*>(self)->Event(ev); }

void TTelnetSession::Event(telnet_event_t* ev) {
    switch (ev->type) {
    case TELNET_EV_DATA:
        if (text_) text_->append(ev->data.buffer, static_cast<qsizetype>(ev->data.size));
        break;
    case TELNET_EV_SEND:
        if (wire_) wire_->append(ev->data.buffer, static_cast<qsizetype>(ev->data.size));
        break;
    case TELNET_EV_TTYPE:
        if (ev->ttype.cmd == TELNET_TTYPE_SEND) telnet_ttype_is(t_, terminalType_.constData());
        break;
    case TELNET_EV_ERROR:
        // Only a fatal fault of libtelnet's own state: nothing after it can be parsed.
        broken_ = true;
        break;
    default:
        // Warnings (an IAC out of place, an overlong sub-negotiation) only cost that sequence.
        break;
    }
}

bool TTelnetSession::Receive(QByteArrayView bytes, QByteArray& text, QByteArray& reply) {
    if (broken_) return false;
    text_ = &text;
    wire_ = &reply;
    telnet_recv(t_, bytes.data(), static_cast<size_t>(bytes.size()));
    text_ = wire_ = nullptr;
    return !broken_;
}

QByteArray TTelnetSession::Encode(QByteArrayView bytes) {
    QByteArray wire;
    if (broken_) return wire;
    wire_ = &wire;
    qsizetype from = 0;
    for (qsizetype i = 0; i <= bytes.size(); ++i) {
        if (i < bytes.size() && bytes[i] != '\r') continue;
        if (i > from) telnet_send(t_, bytes.data() + from, static_cast<size_t>(i - from));
        if (i < bytes.size()) telnet_send(t_, "\r\n", 2);
        from = i + 1;
    }
    wire_ = nullptr;
    return wire;
}

}  // namespace zelk
