#pragma once
// What a data port does with its TCP connections: echo them, or bridge them to the device's
// pseudo-terminal. A path owns the connections handed to it and logs their life (connect,
// close with byte counts, totals at shutdown); a listener or an outgoing connector only hands
// them over. Loop thread only.
//
// No byte is dropped and no buffer grows: each direction has a fixed buffer, and a side whose
// destination buffer is full is not read until it drains, so the peer's own sends stall.

#include "tools/devsim/eventloop.h"

#include <functional>
#include <memory>
#include <string>

namespace devsim {

class DataPath {
public:
    virtual ~DataPath() = default;
    // Takes a connected TCP socket; `peer` names it in the log. `onClosed` runs once, after
    // the connection was closed and logged (also from shutdown()); it may not call the path.
    virtual void attach(Fd socket, const std::string& peer, std::function<void()> onClosed = {}) = 0;
    // Closes every connection and logs the totals. The path is unusable afterwards.
    virtual void shutdown() = 0;
};

// With a non-empty `richTag` both paths read what clients send as in-band header frames: the
// headers are recorded (see ConnPath) and only the payloads go on. What goes to clients is
// never changed.

// Each client gets back exactly what it sent.
std::unique_ptr<DataPath> MakeEchoPath(EventLoop& loop, const std::string& name,
                                       const std::string& richTag = {});

// What clients send is written to the pty master; what the pty side writes goes to every
// connected client (and waits in the pty while none is connected). `master` is non-blocking,
// stays owned by the caller and must outlive the path.
std::unique_ptr<DataPath> MakeBridgePath(EventLoop& loop, const std::string& name, int master,
                                         const std::string& richTag = {});

// How a command port answers each command line.
struct CommandReply {
    enum class Kind { Ok, None, Late, Text, Close };
    Kind kind = Kind::Ok;
    int lateMs = 0;    // Late: the Ok answer, this long after the line
    std::string text;  // Text: sent as is, with CR LF
};
// "ok", "none", "late:MS", "text:STRING" or "close". Throws std::invalid_argument.
CommandReply ParseCommandReply(const std::string& value);

// A device's command port `port`: each line a client sends (up to LF, a CR before it removed)
// is recorded and answered as `reply` says; see cmdpath.cpp for the record lines.
std::unique_ptr<DataPath> MakeCommandPath(EventLoop& loop, const std::string& name, const std::string& port,
                                          CommandReply reply);

// A device's Telnet console on `port`: log-in with "a" and `password`, then command lines;
// see telnetpath.cpp for the dialogue and the record lines.
std::unique_ptr<DataPath> MakeTelnetPath(EventLoop& loop, const std::string& name, const std::string& port,
                                         const std::string& password);

}  // namespace devsim
