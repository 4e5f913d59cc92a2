#pragma once
// A framing of a client-mode data connection that carries port control beside the data (the
// Telnet port-control option). The installed LineSync makes one per mapping when the protocol
// needs it; without one the connection carries the port's bytes as they are.
//
// Threads: Decode runs on the NTS, Encode/TakeControl/HoldDataMs on the STN, SettingsChanged
// and TakeState on any thread. Implementations lock what they share.

#include <QByteArray>
#include <cstdint>

namespace zelk {

// The port's line settings as the framing sends them. Values as VSPort reports them.
struct TLinkLine {
    int baud = 0;       // <= 0: not known (no rate is sent)
    int dataBits = 8;
    int parity = 0;     // 0..4 none, odd, even, mark, space
    int stopBits = 0;   // 0 = 1, 1 = 1.5, 2 = 2
    int flow = 0;       // 0 none, 1 XON/XOFF, 2 RTS/CTS
};

class TLinkFraming {
public:
    virtual ~TLinkFraming() = default;

    // What one Decode found beside the data.
    struct Found {
        bool controlDue = false;   // TakeControl has bytes to send
        bool broken = false;       // the stream cannot be parsed on: close the connection
        int modemLines = -1;       // bit 0..3: modem lines A..D the device reports; -1: none
    };

    // NTS, on every new connection: forgets the old one's state and queues the opening.
    virtual void Begin() = 0;
    // NTS: the peer's bytes in; the port's data appended to `data`.
    virtual Found Decode(const char* in, int n, QByteArray& data) = 0;
    // STN: the port's bytes as they go on the wire, appended to `out`.
    virtual void Encode(const char* in, int n, QByteArray& out) = 0;
    // STN: control bytes due now appended to `out`; `line` is the port's current settings,
    // sent where they differ from what the device last confirmed or was asked for.
    virtual void TakeControl(const TLinkLine& line, QByteArray& out) = 0;
    // STN: > 0 while the port's data must wait for the opening (ms left); 0 when it may go.
    virtual int HoldDataMs() = 0;
    // Any thread: the port's settings may have changed / the program flushed the port
    // (bit 0 its input, bit 1 its output).
    virtual void SettingsChanged() = 0;
    virtual void Flushed(int /*which*/) {}
    // Any thread: a state code (TVSPInfo::State) to show once, or -1.
    virtual int TakeState() = 0;
};

}  // namespace zelk
