// TCP data ports: --echo and --bridge. A listener hands each accepted connection to the
// port's data path; in bridge mode the port also owns its pseudo-terminal and link.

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

constexpr int kAcceptsPerWakeUp = 64;  // leave the loop to the other descriptors now and then

class TcpDataPort : public Module {
public:
    // An empty `link` makes an echo port.
    TcpDataPort(std::string address, uint16_t port, std::string link)
        : address_(std::move(address)), port_(port), link_(std::move(link)) {}

    void start(EventLoop& loop, std::vector<std::string>& ready) override {
        loop_ = &loop;
        listener_ = ListenTcp(address_, port_);
        const sockaddr_in local = LocalAddress(listener_.get());
        const std::string port = std::to_string(ntohs(local.sin_port));
        if (link_.empty()) {
            name_ = "echo " + ToText(local);
            path_ = MakeEchoPath(loop, name_);
            Log(name_ + ": listening");
            ready.push_back("echo " + port);
        } else {
            name_ = "bridge " + ToText(local);
            pty_ = std::make_unique<PtyDevice>(link_);
            path_ = MakeBridgePath(loop, name_, pty_->master());
            Log(name_ + ": listening, serial side " + pty_->slavePath() + " linked at " + link_);
            ready.push_back("bridge " + port + " " + link_);
        }
        loop.add(listener_.get(), EPOLLIN, [this](uint32_t) { acceptPending(); });
    }

    void stop() override {
        if (loop_ && listener_) loop_->remove(listener_.get());
        listener_.reset();
        if (path_) path_->shutdown();
        path_.reset();
        pty_.reset();
    }

private:
    void acceptPending() {
        for (int i = 0; i < kAcceptsPerWakeUp; ++i) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            Fd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                            SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!fd) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    Log(name_ + ": accept failed: " + ErrnoText(errno));
                return;
            }
            path_->attach(std::move(fd), ToText(peer));
        }
    }

    std::string address_;
    uint16_t port_;
    std::string link_;
    std::string name_;
    EventLoop* loop_ = nullptr;
    Fd listener_;
    std::unique_ptr<PtyDevice> pty_;     // declared before path_: the path uses its master
    std::unique_ptr<DataPath> path_;
};

void AddPort(Setup& setup, const Endpoint& ep, const std::string& link) {
    setup.modules.push_back([ep, link](const Common& common) {
        return std::make_unique<TcpDataPort>(ep.address.empty() ? common.bindAddress : ep.address,
                                             ep.port, link);
    });
}

}  // namespace

std::vector<Option> DataPortOptions() {
    return {
        {"--echo", "[ADDR:]PORT", "TCP data port that sends every client back what it sent.",
         [](const std::string& value, Setup& setup) { AddPort(setup, ParseEndpoint(value), {}); }},
        {"--bridge", "[ADDR:]PORT:LINK",
         "TCP data port bridged to a pseudo-terminal of its own (raw, 9600 8N1), reachable\n"
         "through the symlink LINK: what clients send comes out there, what is written there\n"
         "goes to every connected client (and waits while none is).",
         [](const std::string& value, Setup& setup) {
             std::string link;
             const Endpoint ep = ParseEndpoint(value, &link);
             if (link.empty()) throw std::invalid_argument("no link path in \"" + value + "\"");
             AddPort(setup, ep, link);
         }},
    };
}

}  // namespace devsim
