// TCP ports of a device: --echo, --bridge, their in-band-header variants --rich-echo and
// --rich-bridge, and the command port --cmd-port. A listener hands each accepted connection to
// the port's path; a port with a link also owns its pseudo-terminal.

#include "tools/devsim/datapath.h"
#include "tools/devsim/module.h"
#include "tools/devsim/net.h"
#include "tools/devsim/pty.h"

#include <cerrno>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace devsim {

namespace {

// A burst longer than this is spread over several wake-ups: with 100 connections waiting, the
// first call takes 64 and the next one the other 36.
constexpr int kAcceptsPerWakeUp = 64;  // leave the loop to the other descriptors now and then

// Makes the port's path once the port number is known; `master` is -1 without a pty.
using PathMaker = std::function<std::unique_ptr<DataPath>(EventLoop& loop, const std::string& name,
                                                          const std::string& port, int master)>;

// Module for one TCP port. start() opens the listener first and builds the path second, because
// the path's name and record tag contain the bound port number and a bridge also needs the pty
// master. From then on acceptPending() feeds the path until stop(). Whether `link_` is empty
// decides both if a pty is made and how the ready line looks.
class TcpPort : public Module {
public:
    // `kind` names the port in the log and the ready line; an empty `link` makes no pty.
    TcpPort(std::string kind, std::string address, uint16_t port, std::string link, PathMaker makePath)
        : kind_(std::move(kind)), address_(std::move(address)), port_(port), link_(std::move(link)),
          makePath_(std::move(makePath)) {}

    void start(EventLoop& loop, std::vector<std::string>& ready) override {
        loop_ = &loop;
        listener_ = ListenTcp(address_, port_);
        // With port 0 the kernel picks a free port, so the name, the path and the ready line take
        // the number from the bound socket, never from port_.
        const sockaddr_in local = LocalAddress(listener_.get());
        const std::string port = std::to_string(ntohs(local.sin_port));
        name_ = kind_ + " " + ToText(local);
        if (link_.empty()) {
            path_ = makePath_(loop, name_, port, -1);
            Log(name_ + ": listening");
            ready.push_back(kind_ + " " + port);
        } else {
            // The pty must exist before the path is made: the path gets the master as a plain
            // descriptor and does not own it.
            pty_ = std::make_unique<PtyDevice>(link_);
            path_ = makePath_(loop, name_, port, pty_->master());
            Log(name_ + ": listening, serial side " + pty_->slavePath() + " linked at " + link_);
            // A bridge on port 5000 with link /tmp/a reports "bridge 5000 /tmp/a", while a port
            // without a link reports just "echo 5000".
            ready.push_back(kind_ + " " + port + " " + link_);
        }
        // Registered last, since the callback uses path_, which both branches above have set by
        // now. It captures `this`, so the registration must be gone before the object is; stop()
        // sees to that.
        loop.add(listener_.get(), EPOLLIN, [this](uint32_t) { acceptPending(); });
    }

    // Takes things down in the reverse order of their use. The listener leaves the loop while its
    // descriptor is still open, and no new connection can then reach the path. The path shuts down
    // before the pty is released, because a bridge holds the pty's master until it is destroyed.
    // The checks let this run after a start() that failed early, and a second time.
    void stop() override {
        if (loop_ && listener_) loop_->remove(listener_.get());
        listener_.reset();
        if (path_) path_->shutdown();
        path_.reset();
        pty_.reset();
    }

private:
    // Accepts until the queue is empty or the limit is reached. The listener is watched with plain
    // EPOLLIN, not edge-triggered, so connections left in the queue bring another call.
    void acceptPending() {
        for (int i = 0; i < kAcceptsPerWakeUp; ++i) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            // The flags make the socket non-blocking from the start, as a single loop thread
            // serves every connection and one blocking read or send would stall them all.
            Fd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                            SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!fd) {
                // These two concern one attempt only (a signal, or a client that gave up while
                // queued), so the next connection is tried. Each still uses up one of the 64
                // rounds.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // EAGAIN is the normal end of a round, with nobody left waiting, and is not
                // logged.
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    Log(name_ + ": accept failed: " + ErrnoText(errno));
                return;
            }
            // Ownership of the socket moves to the path. No onClosed is passed, since this module
            // keeps no record of single connections.
            path_->attach(std::move(fd), ToText(peer));
        }
    }

    std::string kind_;
    std::string address_;
    uint16_t port_;
    std::string link_;
    PathMaker makePath_;
    std::string name_;
    EventLoop* loop_ = nullptr;
    Fd listener_;
    std::unique_ptr<PtyDevice> pty_;     // declared before path_: the path uses its master
    std::unique_ptr<DataPath> path_;
};

// Queues a factory instead of a port: nothing is opened while options are parsed. The lambda holds
// copies of its arguments because it runs after this call has returned.
void AddPort(Setup& setup, const std::string& kind, const Endpoint& ep, const std::string& link, PathMaker make) {
    setup.modules.push_back([kind, ep, link, make](const Common& common) {
        // An address in the option wins; without one the common bind address is looked up here,
        // when the module is made, and not when the option was read.
        return std::make_unique<TcpPort>(kind, ep.address.empty() ? common.bindAddress : ep.address, ep.port,
                                         link, make);
    });
}

// "[ADDR:]PORT" for an echo, "[ADDR:]PORT:LINK" for a bridge; `rich` reads in-band headers.
void AddDataPort(Setup& setup, const std::string& value, bool bridge, bool rich) {
    std::string link;
    // Only a bridge passes a place for the link, so the same parser serves both forms of the
    // value.
    const Endpoint ep = ParseEndpoint(value, bridge ? &link : nullptr);
    if (bridge && link.empty()) throw std::invalid_argument("no link path in \"" + value + "\"");
    const std::string kind = std::string(rich ? "rich-" : "") + (bridge ? "bridge" : "echo");
    AddPort(setup, kind, ep, link, [bridge, rich](EventLoop& loop, const std::string& name, const std::string& port, int master) {
        // The tag needs the bound port number, so it is put together here and not while parsing:
        // port 5000 gives "rich 5000". An empty tag switches header parsing off in the path.
        const std::string tag = rich ? "rich " + port : std::string();
        return bridge ? MakeBridgePath(loop, name, master, tag) : MakeEchoPath(loop, name, tag);
    });
}

}  // namespace

std::vector<Option> DataPortOptions() {
    return {
        {"--echo", "[ADDR:]PORT", "TCP data port that sends every client back what it sent.",
         [](const std::string& value, Setup& setup) { AddDataPort(setup, value, false, false); }},
        {"--bridge", "[ADDR:]PORT:LINK",
         "TCP data port bridged to a pseudo-terminal of its own (raw, 9600 8N1), reachable\n"
         "through the symlink LINK: what clients send comes out there, what is written there\n"
         "goes to every connected client (and waits while none is).",
         [](const std::string& value, Setup& setup) { AddDataPort(setup, value, true, false); }},
        {"--rich-echo", "[ADDR:]PORT",
         "As --echo, but what a client sends is a stream of 19-byte in-band headers, each\n"
         "followed by DataLen payload bytes: each header is recorded, only the payload is sent\n"
         "back. A header with a nonzero Head or reserved byte or DataLen over 1 MiB is\n"
         "recorded as bad and closes the connection.",
         [](const std::string& value, Setup& setup) { AddDataPort(setup, value, false, true); }},
        {"--rich-bridge", "[ADDR:]PORT:LINK",
         "As --bridge, with the client's stream read as --rich-echo reads it: only payloads\n"
         "reach the pty; what is written there goes to the clients unchanged.",
         [](const std::string& value, Setup& setup) { AddDataPort(setup, value, true, true); }},
        {"--cmd-reply", "MODE",
         "How every later --cmd-port answers a command line: ok (default; \"ID;CODE;1;0;\"\n"
         "CR LF with the line's first two fields, so \"0;10;1;0;\" for a sync command), none\n"
         "(no answer; the connection stays open until the client closes it), late:MS (the ok\n"
         "answer MS milliseconds later), text:STRING (STRING CR LF as given) or close (closes\n"
         "the connection as soon as the line is read). Empty lines are never answered.",
         [](const std::string& value, Setup& setup) { setup.cmdReply = ParseCommandReply(value); }},
        {"--cmd-port", "[ADDR:]PORT",
         "A device's TCP command port: records every line a client sends and answers it as\n"
         "--cmd-reply said. A line is the bytes up to LF (a CR before it removed); 4096 bytes\n"
         "without LF are recorded as overlong and close the connection.",
         [](const std::string& value, Setup& setup) {
             // Copied now, so a later --cmd-reply leaves this port alone. With "--cmd-reply none
             // --cmd-port 5000 --cmd-reply close --cmd-port 5001", port 5000 stays silent and port
             // 5001 closes.
             const CommandReply reply = setup.cmdReply;
             AddPort(setup, "cmd-port", ParseEndpoint(value), {},
                     [reply](EventLoop& loop, const std::string& name, const std::string& port, int) {
                         // The unnamed last parameter is the pty master, which is -1 here because
                         // the link passed above is empty.
                         return MakeCommandPath(loop, name, port, reply);
                     });
         }},
        {"--telnet-password", "PASSWORD",
         "The console password of every later --telnet (default qupel; at most 256 bytes).",
         [](const std::string& value, Setup& setup) {
             // The console reads the password up to LF, so one containing a line break could never
             // be matched by a single line. Exactly 256 bytes are still accepted.
             if (value.size() > 256 || value.find_first_of("\r\n") != std::string::npos)
                 throw std::invalid_argument("a password takes at most 256 bytes and no line break");
             setup.telnetPassword = value;
         }},
        {"--telnet", "[ADDR:]PORT",
         "A device's Telnet console: \"a\" starts the log-in, the password follows up to LF,\n"
         "then each line is a command (r: restart, v: connection check, gbk, big5, utf16: a\n"
         "sample text in that encoding) and \"x\" logs out. Records the terminal type, log-ins\n"
         "and commands, never the password.",
         [](const std::string& value, Setup& setup) {
             // Taken by value for the same reason as the command reply: each console keeps the
             // password in force when its option was read.
             const std::string password = setup.telnetPassword;
             AddPort(setup, "telnet", ParseEndpoint(value), {},
                     [password](EventLoop& loop, const std::string& name, const std::string& port, int) {
                         return MakeTelnetPath(loop, name, port, password);
                     });
         }},
    };
}

}  // namespace devsim
