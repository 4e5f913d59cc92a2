// Outgoing data connections: --connect-echo and --connect-bridge. The device is the TCP client
// here (as serial servers are when the program listens for them): it connects to HOST:PORT,
// hands the connection to the same echo or bridge path that accepted connections use, and
// connects again, after a pause, whenever the connect fails or the connection ends.

#include "tools/devsim/datapath.h"
#include "tools/devsim/module.h"
#include "tools/devsim/net.h"
#include "tools/devsim/pty.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace devsim {

namespace {

// A connect that neither completes nor fails (the server's backlog is full and SYNs are
// dropped) is given up after this and tried again.
constexpr std::chrono::milliseconds kConnectTimeout{5000};
// A server that stays away would otherwise add a line per attempt forever.
constexpr uint64_t kLoggedFailuresInARow = 3;
constexpr uint64_t kLogEveryNthFailure = 100;

// States of one outgoing service; every transition:
//   Waiting    -- retry timer -->                          Connecting
//   Connecting -- connected -->                            Connected (socket handed to the path)
//   Connecting -- refused, failed, timed out, to itself --> Waiting
//   Connected  -- the path closed the connection -->       Waiting
//   any        -- stop() -->                               Stopped
enum class State { Waiting, Connecting, Connected, Stopped };

class Connector : public Module {
public:
    // An empty `link` makes an echo device.
    Connector(Target target, std::string link, int retryMs)
        : target_(std::move(target)), link_(std::move(link)), retry_(retryMs) {}

    void start(EventLoop& loop, std::vector<std::string>& ready) override {
        loop_ = &loop;
        if (link_.empty()) {
            name_ = "connect-echo " + target_.text;
            path_ = MakeEchoPath(loop, name_);
            ready.push_back(name_);
        } else {
            name_ = "connect-bridge " + target_.text;
            pty_ = std::make_unique<PtyDevice>(link_);
            path_ = MakeBridgePath(loop, name_, pty_->master());
            Log(name_ + ": serial side " + pty_->slavePath() + " linked at " + link_);
            ready.push_back(name_ + " " + link_);
        }
        Log(name_ + ": connecting to " + ToText(target_.address));
        connect();
    }

    void stop() override {
        if (state_ == State::Stopped) return;
        state_ = State::Stopped;  // before the path's shutdown, whose close callback must not retry
        if (loop_) loop_->cancelTimer(timer_);
        dropAttempt();
        if (path_) path_->shutdown();
        path_.reset();
        pty_.reset();
    }

private:
    void connect() {
        state_ = State::Connecting;
        ++attempts_;
        socket_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!socket_) return failed(ErrnoText(errno));
        if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&target_.address),
                      sizeof target_.address) == 0)
            return connected();
        if (errno != EINPROGRESS && errno != EINTR) return failed(ErrnoText(errno));
        loop_->add(socket_.get(), EPOLLOUT, [this](uint32_t) { connectDone(); });
        timer_ = loop_->addTimer(kConnectTimeout, [this] {
            timer_ = 0;
            failed("no answer within " + std::to_string(kConnectTimeout.count()) + " ms");
        });
    }

    void connectDone() {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err == EINPROGRESS) return;  // not done yet after all
        if (err != 0) return failed(ErrnoText(err));
        connected();
    }

    void connected() {
        const sockaddr_in local = LocalAddress(socket_.get());
        // With nobody listening on a port of the ephemeral range, a connect may pick that very
        // port as its source and reach itself (TCP simultaneous open).
        if (local.sin_port == target_.address.sin_port && local.sin_addr.s_addr == target_.address.sin_addr.s_addr)
            return failed("connected to itself");
        if (attempts_ > 1) Log(name_ + ": connect succeeded after " + std::to_string(attempts_) + " attempts");
        loop_->remove(socket_.get());  // the path watches it from now on
        loop_->cancelTimer(timer_);
        timer_ = 0;
        attempts_ = 0;
        state_ = State::Connected;
        path_->attach(std::move(socket_), ToText(local), [this] { lost(); });
    }

    // Runs from the path's close, also at shutdown.
    void lost() {
        if (state_ != State::Connected) return;
        Log(name_ + ": connection ended; reconnecting in " + std::to_string(retry_.count()) + " ms");
        waitAndRetry();
    }

    void failed(const std::string& why) {
        dropAttempt();
        if (attempts_ <= kLoggedFailuresInARow || attempts_ % kLogEveryNthFailure == 0)
            Log(name_ + ": connect failed (" + why + "), attempt " + std::to_string(attempts_) +
                "; retrying in " + std::to_string(retry_.count()) + " ms");
        waitAndRetry();
    }

    void waitAndRetry() {
        state_ = State::Waiting;
        timer_ = loop_->addTimer(retry_, [this] {
            timer_ = 0;
            connect();
        });
    }

    // Forgets a connect in progress: its watch, its time-out and its socket.
    void dropAttempt() {
        if (loop_ && socket_) loop_->remove(socket_.get());
        if (loop_ && timer_ && state_ == State::Connecting) {
            loop_->cancelTimer(timer_);
            timer_ = 0;
        }
        socket_.reset();
    }

    Target target_;
    std::string link_;
    std::chrono::milliseconds retry_;
    std::string name_;
    EventLoop* loop_ = nullptr;
    State state_ = State::Waiting;
    Fd socket_;  // the connect in progress
    EventLoop::TimerId timer_ = 0;  // retry pause, or the connect's time-out
    uint64_t attempts_ = 0;  // since the last success
    std::unique_ptr<PtyDevice> pty_;  // declared before path_: the path uses its master
    std::unique_ptr<DataPath> path_;
};

void AddConnector(Setup& setup, const Target& target, const std::string& link) {
    setup.modules.push_back([target, link](const Common& common) {
        return std::make_unique<Connector>(target, link, common.retryMs);
    });
}

}  // namespace

std::vector<Option> ConnectOutOptions() {
    return {
        {"--connect-echo", "HOST:PORT",
         "Connects out to HOST:PORT (a 127.x.x.x address or a name for one) and sends back\n"
         "every byte it receives there. Connects again after --retry-ms when the connect\n"
         "fails or the server ends or resets the connection.",
         [](const std::string& value, Setup& setup) { AddConnector(setup, ParseTarget(value, nullptr, false), {}); }},
        {"--connect-bridge", "HOST:PORT:LINK",
         "Like --bridge, but the device connects out to HOST:PORT (reconnecting as\n"
         "--connect-echo does) instead of listening. The pty and LINK stay while the\n"
         "connection comes and goes; what is written there meanwhile waits in the pty.",
         [](const std::string& value, Setup& setup) {
             std::string link;
             const Target target = ParseTarget(value, &link, false);
             if (link.empty()) throw std::invalid_argument("no link path in \"" + value + "\"");
             AddConnector(setup, target, link);
         }},
        {"--retry-ms", "N",
         "Pause before an outgoing connection is tried again, 10 to 600000 ms (default 500).",
         [](const std::string& value, Setup& setup) {
             size_t used = 0;
             long ms = -1;
             try {
                 ms = std::stol(value, &used);
             } catch (const std::exception&) {
                 used = 0;
             }
             if (used != value.size() || value.empty() || ms < 10 || ms > 600000)
                 throw std::invalid_argument("not a number of milliseconds from 10 to 600000: \"" + value + "\"");
             setup.common.retryMs = static_cast<int>(ms);
         }},
    };
}

}  // namespace devsim
