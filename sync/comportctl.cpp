#include "sync/comportctl.h"

#include "core/types.h"

#include <libtelnet.h>

namespace zelk {

namespace {

// What we do ourselves (us) and let the device do (him); everything else is refused. The
// client offers the port option; the device (the access server) answers DO.
bool OursOk(unsigned char opt) {
    return opt == TELNET_TELOPT_BINARY || opt == TELNET_TELOPT_SGA || opt == TComPortControl::kOption;
}
bool HisOk(unsigned char opt) { return opt == TELNET_TELOPT_BINARY || opt == TELNET_TELOPT_SGA; }

// Device to client: the command code + 100.
constexpr unsigned char kServer = 100;
constexpr unsigned char kNotifyLineState = 6, kNotifyModemState = 7;
constexpr unsigned char kLineErrors = 0x02 | 0x04 | 0x08 | 0x10;   // overrun, parity, framing, break
constexpr const char kSignatureText[] = "dorvek";

// Our values (VSPort's) to the option's.
uint32_t ParityCode(int parity) { return parity >= 0 && parity <= 4 ? static_cast<uint32_t>(parity) + 1 : 1; }
uint32_t StopCode(int stopBits) { return stopBits == 2 ? 2 : stopBits == 1 ? 3 : 1; }
uint32_t FlowCode(int flow) { return flow == 2 ? 3 : flow == 1 ? 2 : 1; }

bool SameLine(const TLinkLine& a, const TLinkLine& b) {
    return (a.baud <= 0 || a.baud == b.baud) && a.dataBits == b.dataBits && a.parity == b.parity &&
           a.stopBits == b.stopBits && a.flow == b.flow;
}

}  // namespace

TComPortControl::TComPortControl(int waitMs, bool setLine) : waitMs_(waitMs), setLine_(setLine) { Reset(); }

TComPortControl::~TComPortControl() {
    if (t_) telnet_free(t_);
}

void TComPortControl::Reset() {
    if (t_) telnet_free(t_);
    // Proxy mode: libtelnet frames and parses, the negotiation is ours (its own one does not
    // tell when the device refuses what we offered).
    t_ = telnet_init(nullptr, &TComPortControl::OnEvent, TELNET_FLAG_PROXY, this);
    us_.fill(Q::No);
    him_.fill(Q::No);
    control_.clear();
    opened_ = false;
    opt_ = Option::Asked;
    settingsDue_ = false;
    firstSettings_ = false;
    haveAsked_ = false;
    purge_ = 0;
    pending_.clear();
    broken_ = false;
    changed_ = false;
}

void TComPortControl::Begin() {
    std::lock_guard lock(mu_);
    Reset();
    if (!t_) return;
    sink_ = &control_;
    for (const unsigned char opt : {TELNET_TELOPT_BINARY, TELNET_TELOPT_SGA}) {
        Negotiate(TELNET_WILL, opt);
        Negotiate(TELNET_DO, opt);
    }
    Negotiate(TELNET_WILL, kOption);
    sink_ = nullptr;
}

void TComPortControl::OnEvent(telnet_t*, telnet_event_t* ev, void* self) { static_cast<TComPortControl*>(self)->Event(ev); }

void TComPortControl::Event(telnet_event_t* ev) {
    switch (ev->type) {
    case TELNET_EV_DATA:
        if (data_) data_->append(ev->data.buffer, static_cast<qsizetype>(ev->data.size));
        break;
    case TELNET_EV_SEND:
        if (sink_) sink_->append(ev->data.buffer, static_cast<qsizetype>(ev->data.size));
        break;
    case TELNET_EV_WILL:
    case TELNET_EV_WONT:
    case TELNET_EV_DO:
    case TELNET_EV_DONT:
        Negotiated(ev->type, ev->neg.telopt);
        break;
    case TELNET_EV_SUBNEGOTIATION:
        if (ev->sub.telopt == kOption)
            Sub(reinterpret_cast<const unsigned char*>(ev->sub.buffer), ev->sub.size);
        break;
    case TELNET_EV_WARNING:
        // A sub-negotiation past libtelnet's limit would go on as data, an IAC out of place
        // inside one leaves its end unsure: nothing after either can be trusted.
    case TELNET_EV_ERROR:
        broken_ = true;
        data_ = nullptr;
        Report(vs_telnetbroken);
        break;
    default:
        break;
    }
}

void TComPortControl::Negotiate(unsigned char cmd, unsigned char opt) {
    if (cmd == TELNET_WILL || cmd == TELNET_WONT) us_[opt] = cmd == TELNET_WILL ? Q::WantYes : Q::No;
    else him_[opt] = cmd == TELNET_DO ? Q::WantYes : Q::No;
    telnet_negotiate(t_, cmd, opt);
}

// RFC 1143 without the queue bits: we never change our mind within one connection, so a
// request is answered only when it changes the state, and nothing loops.
void TComPortControl::Negotiated(int type, unsigned char opt) {
    const bool enable = type == TELNET_EV_WILL || type == TELNET_EV_DO;
    const bool ours = type == TELNET_EV_DO || type == TELNET_EV_DONT;   // about what we do
    Q& q = ours ? us_[opt] : him_[opt];
    const bool ok = ours ? OursOk(opt) : HisOk(opt);
    const unsigned char yes = ours ? TELNET_WILL : TELNET_DO, no = ours ? TELNET_WONT : TELNET_DONT;
    const Q was = q;
    if (enable) {
        if (!ok) {
            telnet_negotiate(t_, no, opt);
            return;
        }
        q = Q::Yes;
        if (was == Q::No) telnet_negotiate(t_, yes, opt);
    } else {
        q = Q::No;
        if (was == Q::Yes) telnet_negotiate(t_, no, opt);
    }
    if (!ours || opt != kOption || was == q) return;
    changed_ = true;   // the STN may be holding data for this
    if (q == Q::Yes) {
        if (opt_ == Option::NoAnswer) Report(vs_active);   // late, but synchronised after all
        opt_ = Option::Accepted;
        settingsDue_ = setLine_;
        firstSettings_ = setLine_;
        haveAsked_ = false;
    } else {
        opt_ = Option::Refused;
        pending_.clear();
        firstSettings_ = settingsDue_ = false;
        Report(vs_linenotsynced);
    }
}

void TComPortControl::Sub(const unsigned char* p, size_t n) {
    if (n == 0 || p[0] < kServer) return;   // only the device's answers and notices
    const unsigned char cmd = p[0] - kServer;
    const unsigned char* v = p + 1;
    const size_t len = n - 1;
    switch (cmd) {
    case kSignature:
        // An empty signature asks for ours; a text is the device's, nothing to do.
        if (len == 0 && sink_) {
            const unsigned char head = kSignature;
            telnet_begin_sb(t_, kOption);
            telnet_send(t_, reinterpret_cast<const char*>(&head), 1);
            telnet_send(t_, kSignatureText, sizeof kSignatureText - 1);
            telnet_finish_sb(t_);
        }
        break;
    case kNotifyLineState:
        if (len == 1 && (v[0] & kLineErrors)) Report(vs_devicelineerror);
        break;
    case kNotifyModemState:
        if (len == 1 && found_)
            found_->modemLines = ((v[0] & 0x10) ? 1 : 0) | ((v[0] & 0x20) ? 2 : 0) | ((v[0] & 0x40) ? 4 : 0) |
                                 ((v[0] & 0x80) ? 8 : 0);
        break;
    default:
        Answer(cmd, v, len);
    }
}

void TComPortControl::Answer(unsigned char cmd, const unsigned char* v, size_t n) {
    // The device answers in the order it was asked: the oldest request of this command.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->cmd != cmd) continue;
        const size_t width = cmd == kSetBaud ? 4 : 1;
        uint32_t got = 0;
        for (size_t i = 0; i < n && i < 4; ++i) got = got << 8 | v[i];
        if (n != width || got != it->value) Report(vs_notsupportline);
        pending_.erase(it);
        if (pending_.empty()) {
            firstSettings_ = false;
            changed_ = true;
        }
        return;
    }
}

TLinkFraming::Found TComPortControl::Decode(const char* in, int n, QByteArray& data) {
    std::lock_guard lock(mu_);
    Found f;
    if (broken_ || !t_) {
        f.broken = true;
        return f;
    }
    const qsizetype before = data.size();
    data_ = &data;
    sink_ = &control_;
    found_ = &f;
    telnet_recv(t_, in, static_cast<size_t>(n));
    data_ = sink_ = nullptr;
    found_ = nullptr;
    if (broken_) {
        data.truncate(before);
        f.broken = true;
    }
    CheckTimeouts(Clock::now());
    f.controlDue = !control_.isEmpty() || settingsDue_ || purge_ != 0 || std::exchange(changed_, false);
    return f;
}

void TComPortControl::Encode(const char* in, int n, QByteArray& out) {
    std::lock_guard lock(mu_);
    if (!t_) return;
    sink_ = &out;
    telnet_send(t_, in, static_cast<size_t>(n));
    sink_ = nullptr;
}

void TComPortControl::Ask(unsigned char cmd, uint32_t value, int width, QByteArray& out) {
    unsigned char buf[5] = {cmd};
    for (int i = 0; i < width; ++i) buf[1 + i] = static_cast<unsigned char>(value >> (8 * (width - 1 - i)));
    sink_ = &out;
    telnet_subnegotiation(t_, kOption, reinterpret_cast<const char*>(buf), static_cast<size_t>(1 + width));
    sink_ = nullptr;
    if (cmd == kPurge) return;   // its answer only echoes the request
    // Every request waits for its own answer (a burst of changes gets one each); a device that
    // answers none is given up on after the wait, and the list never grows past a bound.
    if (pending_.size() >= kMaxPending) pending_.pop_front();
    pending_.push_back({cmd, value, Clock::now()});
}

void TComPortControl::TakeControl(const TLinkLine& line, QByteArray& out) {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (!control_.isEmpty()) {
        out.append(control_);
        control_.clear();
        if (!opened_) {
            opened_ = true;
            openedAt_ = now;
        }
    }
    if (!t_ || opt_ != Option::Accepted) return;
    if (purge_ != 0) {
        Ask(kPurge, static_cast<uint32_t>(purge_), 1, out);
        purge_ = 0;
    }
    // The port's settings as they are now: a change the event has not told us of yet still goes
    // out before the data read after it.
    if (!setLine_ || (!settingsDue_ && haveAsked_ && SameLine(line, asked_))) return;
    settingsDue_ = false;
    const bool all = !haveAsked_;
    if (line.baud > 0 && (all || line.baud != asked_.baud)) Ask(kSetBaud, static_cast<uint32_t>(line.baud), 4, out);
    if (line.dataBits >= 5 && line.dataBits <= 8 && (all || line.dataBits != asked_.dataBits))
        Ask(kSetDataSize, static_cast<uint32_t>(line.dataBits), 1, out);
    if (all || line.parity != asked_.parity) Ask(kSetParity, ParityCode(line.parity), 1, out);
    if (all || line.stopBits != asked_.stopBits) Ask(kSetStopSize, StopCode(line.stopBits), 1, out);
    if (all || line.flow != asked_.flow) Ask(kSetControl, FlowCode(line.flow), 1, out);
    asked_ = line;
    haveAsked_ = true;
    if (pending_.empty()) firstSettings_ = false;
}

void TComPortControl::CheckTimeouts(Clock::time_point now) {
    const auto wait = std::chrono::milliseconds(waitMs_);
    if (opt_ == Option::Asked && opened_ && now - openedAt_ >= wait) {
        opt_ = Option::NoAnswer;
        Report(vs_linenotsynced);
    }
    if (!pending_.empty() && now - pending_.front().at >= wait) {
        pending_.clear();
        firstSettings_ = false;
        Report(vs_cmdnotresponse);
    }
}

int TComPortControl::HoldDataMs() {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    CheckTimeouts(now);
    if (!opened_) return waitMs_;   // the opening has not gone out yet
    Clock::time_point since;
    if (opt_ == Option::Asked) since = openedAt_;
    else if (opt_ == Option::Accepted && (settingsDue_ || firstSettings_))
        since = pending_.empty() ? now : pending_.front().at;
    else return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(since + std::chrono::milliseconds(waitMs_) - now);
    return std::max<int>(1, static_cast<int>(left.count()));
}

void TComPortControl::SettingsChanged() {
    std::lock_guard lock(mu_);
    if (opt_ == Option::Accepted && setLine_) settingsDue_ = true;
}

void TComPortControl::Flushed(int which) {
    std::lock_guard lock(mu_);
    // The program's input is what the device received; its output what the device sends.
    if (opt_ == Option::Accepted) purge_ |= which & 3;
}

int TComPortControl::TakeState() {
    std::lock_guard lock(mu_);
    return std::exchange(state_, -1);
}

TComPortControl::Option TComPortControl::OptionState() {
    std::lock_guard lock(mu_);
    return opt_;
}

}  // namespace zelk
