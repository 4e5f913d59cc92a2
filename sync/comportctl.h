#pragma once
// The Telnet port-control option (RFC 2217) on a client-mode data connection: Telnet framing by
// libtelnet (IAC doubling both ways, option negotiation), the option's sub-negotiations here.
//
// On each connection we offer BINARY and SGA both ways and WILL COM-PORT-OPTION. When the
// device answers DO, every setting the port shows goes out (SET-BAUDRATE, -DATASIZE, -PARITY,
// -STOPSIZE, -CONTROL for flow), later only those that change; each answer is checked against
// what was asked. Data waits for the opening until the device has answered it (and the first
// settings), or `waitMs` has passed. A device that refuses the option, or never answers,
// leaves a plain relay (still Telnet-framed) whose state says the settings are not synchronised.
//
// The device's modem state (NOTIFY-MODEMSTATE) is reported as modem lines A..D = CTS, DSR,
// RI, DCD; line errors it notifies (overrun, parity, framing, break) as a state.

#include "transport/linkframing.h"

#include <array>
#include <chrono>
#include <deque>
#include <mutex>

struct telnet_t;
union telnet_event_t;

namespace zelk {

class TComPortControl final : public TLinkFraming {
public:
    // The option's code and the commands we send (the device answers with code + 100).
    static constexpr unsigned char kOption = 44;
    enum Cmd : unsigned char {
        kSignature = 0, kSetBaud = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4,
        kSetControl = 5, kPurge = 12
    };
    enum class Option { Asked, Accepted, Refused, NoAnswer };

    // Without `setLine` the connection is Telnet-framed but the settings are left to the device.
    TComPortControl(int waitMs, bool setLine);
    ~TComPortControl() override;
    TComPortControl(const TComPortControl&) = delete;
    TComPortControl& operator=(const TComPortControl&) = delete;

    void Begin() override;
    Found Decode(const char* in, int n, QByteArray& data) override;
    void Encode(const char* in, int n, QByteArray& out) override;
    void TakeControl(const TLinkLine& line, QByteArray& out) override;
    int HoldDataMs() override;
    void SettingsChanged() override;
    void Flushed(int which) override;
    int TakeState() override;

    Option OptionState();

private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        unsigned char cmd;
        uint32_t value;
        Clock::time_point at;
    };

    enum class Q : uint8_t { No, WantYes, Yes };

    static void OnEvent(telnet_t* t, telnet_event_t* ev, void* self);
    void Event(telnet_event_t* ev);
    void Negotiate(unsigned char cmd, unsigned char opt);   // a request of ours
    void Negotiated(int type, unsigned char opt);           // the device's
    void Sub(const unsigned char* p, size_t n);
    void Answer(unsigned char cmd, const unsigned char* v, size_t n);
    void Ask(unsigned char cmd, uint32_t value, int width, QByteArray& out);
    void CheckTimeouts(Clock::time_point now);
    void Report(int state) { state_ = state; }
    void Reset();

    const int waitMs_;
    const bool setLine_;
    std::mutex mu_;
    telnet_t* t_ = nullptr;
    QByteArray* sink_ = nullptr;   // where libtelnet's output goes during a call
    QByteArray* data_ = nullptr;   // where the peer's data goes during Decode
    Found* found_ = nullptr;
    QByteArray control_;           // negotiation answers waiting for the STN
    std::array<Q, 256> us_{}, him_{};
    bool opened_ = false;          // the opening went out; the wait runs from then
    Clock::time_point openedAt_;
    Option opt_ = Option::Asked;
    bool settingsDue_ = false;
    bool firstSettings_ = false;   // the full set after acceptance is not yet confirmed
    bool haveAsked_ = false;
    TLinkLine asked_;
    int purge_ = 0;
    bool changed_ = false;         // the option or the first settings were settled: wake the STN
    static constexpr size_t kMaxPending = 64;
    std::deque<Pending> pending_;
    bool broken_ = false;
    int state_ = -1;
};

}  // namespace zelk
