/*
 * Runs a mapping end to end inside one process: bytes written by App go through the transfer
 * object to Peer, and Peer's bytes come back the same way. Peer serves its connection on its own
 * thread, while ClientTrans owns the settings store, the transfer object and the recorded events.
 * Start hooks the event handlers before the mapping begins, so the first connect result is
 * recorded too. App's reads on the main thread also run the Qt event loop, which lets queued
 * reports through while a test waits for data.
 */
#pragma once
// Fixture of the client-mode tests: a real pseudo-terminal application on one side, a
// loopback TCP peer on the other, and a transfer object of either implementation between.
#include "core/error.h"
#include "core/globals.h"
#include "core/inistore.h"
#include "testing/testsupport.h"
#include "testing/looppeer.h"
#include "transport/mastertrans.h"
#include "transport/trans_indy.h"
#include "transport/trans_raw.h"
#include "vsport/vsport.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <vector>

namespace zelk::clienttest {

using namespace zelk::testpeer;
using zelk::testing::TempDir;
using zelk::testing::WaitUntil;

// The application side: opens the port's link like a serial program does.
class App {
public:
    explicit App(const QString& link) {
        fd_ = ::open(link.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return;
        // Raw mode turns off echo, line buffering and character translation; without it the
        // terminal would alter binary patterns and hold input back until a newline.
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, B115200);
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    ~App() { Close(); }
    bool ok() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // The descriptor blocks, so a full terminal buffer holds the caller here. False may come after
    // part of the string has already been written.
    bool Write(const std::string& s) {
        size_t done = 0;
        while (done < s.size()) {
            const ssize_t n = ::write(fd_, s.data() + done, s.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads on the calling thread; on the main thread the workers' reports are served meanwhile.
    std::string Read(size_t want, int timeoutMs = 10000) { return ReadUpToFd(fd_, want, timeoutMs); }

    // Returns what arrived by the deadline, so a short result means time-out, end of input or a
    // read error. It takes no more than `want`: with 5 bytes waiting and want 3, the other 2 stay
    // for the next call.
    static std::string ReadUpToFd(int fd, size_t want, int timeoutMs) {
        const bool main = QThread::currentThread() == QCoreApplication::instance()->thread();
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(ScaledMs(timeoutMs));
        std::string out, buf(65536, '\0');
        while (out.size() < want && Clock::now() < deadline) {
            if (main) QCoreApplication::processEvents();
            pollfd p{fd, POLLIN, 0};
            // The main thread polls in short 5 ms turns so that events are processed often; other
            // threads have nothing to serve and wait up to 50 ms.
            if (::poll(&p, 1, main ? 5 : 50) <= 0) continue;
            const ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), want - out.size()));
            if (n <= 0) break;
            out.append(buf.data(), static_cast<size_t>(n));
        }
        return out;
    }

private:
    int fd_ = -1;
};

// A loopback peer on a fixed port of its own choosing, restartable; echoes or records.
class Peer {
public:
    explicit Peer(bool echo) : echo_(echo) {}
    ~Peer() { Stop(); }
    // Port 0 lets the system pick a free port, which port() then reports; passing that number
    // again after Stop brings the peer back where the client expects it.
    bool Start(int port = 0) {
        Stop();
        Fd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int one = 1;
        ::setsockopt(l.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa = Loopback(port);
        if (::bind(l.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l.get(), 4) != 0) return false;
        port_ = BoundPort(l.get());
        listen_ = std::move(l);
        // Stop left this true, and Run would return at once if the thread started before it is
        // cleared.
        stop_ = false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    // The join comes before the lock because Run takes mu_ in each round and could not finish
    // while it is held here. Received bytes and the connection count survive, so they add up over
    // restarts.
    void Stop(bool reset = false) {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mu_);
        if (reset) ResetClose(conn_);
        conn_.reset();
        listen_.reset();
    }
    int port() const { return port_; }
    bool connected() {
        std::lock_guard lock(mu_);
        return conn_.get() >= 0;
    }
    int connections() const { return accepted_; }
    std::string received() {
        std::lock_guard lock(mu_);
        return got_;
    }
    bool Send(const std::string& s) {
        std::lock_guard lock(mu_);
        return conn_.get() >= 0 && WriteAll(conn_.get(), s);
    }

private:
    // Serves one connection at a time; a second client waits in the backlog until the first is
    // gone. The 20 ms waits bound how long an idle loop takes to notice stop_.
    void Run() {
        std::string buf(65536, '\0');
        while (!stop_) {
            int c = -1;
            {
                std::lock_guard lock(mu_);
                c = conn_.get();
            }
            if (c < 0) {
                Fd a = AcceptOne(listen_.get(), 20);
                if (a.get() >= 0) {
                    std::lock_guard lock(mu_);
                    conn_ = std::move(a);
                    ++accepted_;
                }
                continue;
            }
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            // Received without the lock so that Send and the getters are not held up. The
            // descriptor stays valid because conn_ is replaced only by this thread, or by Stop
            // after the join.
            const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
            std::lock_guard lock(mu_);
            if (n <= 0) {
                conn_.reset();
                continue;
            }
            // Echoing under mu_ keeps these bytes from mixing with those of a concurrent Send.
            if (echo_) WriteAll(c, std::string(buf.data(), static_cast<size_t>(n)));
            else got_.append(buf.data(), static_cast<size_t>(n));
        }
    }
    bool echo_;
    Fd listen_, conn_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mu_;
    std::string got_;
    int port_ = 0;
};

// Each TCP event adds to both tcp and texts, so equal indexes belong together; serial events keep
// no text.
struct Events {
    std::vector<TTCPIPEventType> tcp;
    std::vector<TSerialEventType> serial;
    std::vector<QString> texts;
    bool has(TTCPIPEventType t) const { return std::find(tcp.begin(), tcp.end(), t) != tcp.end(); }
    size_t count(TTCPIPEventType t) const { return std::count(tcp.begin(), tcp.end(), t); }
};

// The test parameter selects the implementation: 1 for raw sockets, 0 for the blocking client.
class ClientTrans : public ::testing::TestWithParam<int> {
protected:
    // Settings start fresh for each test, and VSPDir points into the temporary directory, where
    // Link looks for the port.
    void SetUp() override {
        store_ = std::make_unique<IniStore>(dir_.file("ZELK.INI"));
        store_->WriteString("GlobalSet", "VSPDir", dir_.path());
        GConfig = store_.get();
        GGlobalSet = TGlobalSetInfo{};
        GGlobalSet.RetryCntinterval = 100;
        GGlobalSet.TCPIPIntf = GetParam();
    }
    void TearDown() override {
        // Goes first, while GConfig still points to the store and ev_ still exists for the
        // handlers that write into it.
        trans_.reset();
        GConfig = nullptr;
        GGlobalSet = TGlobalSetInfo{};
    }
    void Set(const char* key, const char* value) { store_->WriteString("GlobalSet", key, value); }

    // Starts a mapping of port `name` to 127.0.0.1:`port`.
    bool Start(int port, const QString& name = "ttyT0", bool bootActive = true) {
        // The new object is created before reset frees an old one, so a test that starts twice
        // resets trans_ itself in between.
        trans_.reset(CreateClientTrans(GetParam()));
        trans_->OnTCPIPEvent = [this](void*, TTCPIPEventType t, const TEventData& d, bool&) {
            ev_.tcp.push_back(t);
            ev_.texts.push_back(d.Msg);
        };
        trans_->OnSerialEvent = [this](void*, TSerialEventType t, const TEventData&, bool&) { ev_.serial.push_back(t); };
        TVSPInfo info;
        ResetVSPInfo(info);
        info.SerialName = name;
        info.IPAddr = "127.0.0.1";
        info.Port = port;
        info.MapMode = rm_master;
        info.BootActive = bootActive;
        // With raiseOnError set, a port that cannot be created surfaces as an exception rather
        // than as false.
        return trans_->StartMapping(info, true);
    }
    QString Link(const QString& name = "ttyT0") const { return dir_.file(name); }
    // Needs a live trans_, so it can be called only between Start and the reset; events print as
    // their enum numbers.
    std::string Dump() const {
        std::string d = "serialIn=" + std::to_string(trans_->SerialInBytes()) + " netOut=" + std::to_string(trans_->NetOutBytes()) +
                        " netIn=" + std::to_string(trans_->NetInBytes()) + " serialOut=" + std::to_string(trans_->SerialOutBytes()) + " tcp:";
        for (auto t : ev_.tcp) d += " " + std::to_string(t);
        d += " serial:";
        for (auto t : ev_.serial) d += " " + std::to_string(t);
        return d;
    }

    TempDir dir_;
    std::unique_ptr<IniStore> store_;
    std::unique_ptr<TBaseMasterTransClass> trans_;
    Events ev_;
};

inline std::string Name(const ::testing::TestParamInfo<int>& p) { return p.param == 1 ? "RawSockets" : "BlockingClient"; }

}  // namespace zelk::clienttest
