#pragma once
// The shared UDP server of UDP mode: one binding (local address and port) per port, each its
// own socket, and one receive thread for all of them.
//
// Threads: bindings are added, removed and claimed on the main thread; datagrams reach the
// claiming port's sink on the receive thread, one at a time, in arrival order per binding.
// A sink is never called after the call that cleared it (or removed its binding) returned.
// Sends run on any port's thread, each from the socket of that port's own binding.

#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>
#include <thread>

namespace zelk {

class TUDPServer {
public:
    // Gets each datagram whole; runs on the receive thread and must not block.
    using Sink = std::function<void(const char* data, int n)>;
    // The largest payload of a UDP datagram over IPv4: every datagram is read whole.
    static constexpr int kMaxDatagram = 65507;

    TUDPServer();
    ~TUDPServer();
    TUDPServer(const TUDPServer&) = delete;
    TUDPServer& operator=(const TUDPServer&) = delete;

    bool BindingExists(const QString& address, int port) const;
    // Adds a binding and binds its socket at once. 0 on success; EADDRINUSE when this server or
    // another program has the endpoint (the binding is not added). Other bind errors keep the
    // binding without a socket: the activation then reports them.
    int AddBinding(const QString& address, int port);
    bool RemoveBinding(const QString& address, int port);
    int BindingCount() const;
    // The port that takes the datagrams of a binding; an empty sink lets them go unclaimed.
    void Claim(const QString& address, int port, Sink sink);

    // Receiving on or off for every binding. True when every binding receives; otherwise the
    // bindings that cannot ("address:port" and the errno of their bind) are in `failed`, and
    // the other bindings still receive.
    bool SetActive(bool on, std::vector<std::pair<QString, int>>* failed = nullptr);
    void ClearBindings();
    bool Active() const { return active_.load(); }

    // Sends one datagram from the socket of binding (address, port) to (dest, destPort),
    // waiting up to `waitMs` for room. 0 when sent, else the errno (ENOTCONN: no such binding
    // or it has no socket).
    int SendFrom(const QString& address, int port, const char* data, int n, const QString& dest, int destPort,
                 int waitMs);
    // The socket of a binding, -1 when none (for checks of its options).
    int SocketOf(const QString& address, int port) const;

    // Datagrams dropped because they did not fit or no port claimed them (for the curious).
    uint64_t Unclaimed() const { return unclaimed_.load(); }

private:
    // Closed when the last user lets go: a send under way keeps a removed binding's socket.
    struct Socket {
        explicit Socket(int f) : fd(f) {}
        ~Socket();
        int fd;
    };
    struct Binding {
        QString address;
        int port = 0;
        std::shared_ptr<Socket> sock;
        int error = 0;    // why it has no socket
        Sink sink;
        bool watched = false;
    };
    void Run();
    Binding* Find(const QString& address, int port, uint64_t* id = nullptr);
    const Binding* Find(const QString& address, int port) const;
    void Watch(uint64_t id, Binding& b, bool on);
    void ReadAll(uint64_t id);

    mutable std::mutex mu_;   // bindings; held while a sink runs
    std::map<uint64_t, Binding> bindings_;
    uint64_t nextId_ = 1;
    std::atomic<bool> active_{false};
    std::atomic<uint64_t> unclaimed_{0};
    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<char> buf_;   // receive thread
};

}  // namespace zelk
