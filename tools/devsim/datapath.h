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

// Each client gets back exactly what it sent.
std::unique_ptr<DataPath> MakeEchoPath(EventLoop& loop, const std::string& name);

// What clients send is written to the pty master; what the pty side writes goes to every
// connected client (and waits in the pty while none is connected). `master` is non-blocking,
// stays owned by the caller and must outlive the path.
std::unique_ptr<DataPath> MakeBridgePath(EventLoop& loop, const std::string& name, int master);

}  // namespace devsim
