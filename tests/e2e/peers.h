#pragma once
// The real programs around a relay, for end-to-end tests and the benchmark: child processes
// that are always killed and reaped, devsim with its ready file, a dorvek home, socat.
// Plain C++ and POSIX (no Qt), so the benchmark measures nothing of ours but the relay.
//
// Every wait takes a deadline in milliseconds; none of them sleeps for correctness.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelk::peers {

// Polls `cond` every millisecond or so until it holds; false when `ms` passed first.
bool WaitFor(const std::function<bool()>& cond, int ms);

// A fresh folder under $TMPDIR (or /tmp), removed with everything below it.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "zelk-e2e");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string ReadText(const std::string& path);
bool WriteText(const std::string& path, const std::string& text);
bool Exists(const std::string& path);  // lstat: a dangling link counts

// A child process. The destructor kills (SIGKILL) and reaps it if it still runs, so a failing
// test never leaves one behind.
class Child {
public:
    Child() = default;
    ~Child();
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts `argv[0]` (a path, no PATH search unless `search`) with stdin from /dev/null and
    // stdout and stderr appended to `logFile` (or /dev/null when empty).
    bool Start(const std::vector<std::string>& argv, const std::string& logFile = {}, bool search = false);
    pid_t pid() const { return pid_; }
    bool Running();
    void Signal(int signo) const;
    // Waits for the exit; the raw wait status, or nothing at the deadline.
    std::optional<int> WaitExit(int ms);
    // SIGKILL and reap; nothing happens when it already ended.
    void Kill();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Exit code 0 after a normal end.
bool ExitedCleanly(const std::optional<int>& status);
// "exit 3", "signal 9", "still running".
std::string DescribeStatus(const std::optional<int>& status);

// devsim on 127.0.0.1 with a ready file in its own scratch folder.
class DevSim {
public:
    explicit DevSim(std::string binary);
    // `args` like {"--echo", "0", "--bridge", "0:/tmp/x"}; false when it did not get ready.
    bool Start(const std::vector<std::string>& args, int ms = 10000);
    // SIGTERM and wait; true on exit code 0.
    bool Stop(int ms = 10000);
    // The port of the index-th service (in command-line order), 0 when unknown.
    uint16_t Port(size_t index) const;
    std::string Log() const { return ReadText(log_); }
    Child& child() { return child_; }

private:
    std::string binary_;
    ScratchDir dir_{"zelk-devsim"};
    std::string ready_, log_;
    std::vector<uint16_t> ports_;
    Child child_;
};

// One line of section [VSP]: name, address and port, mode ("Client": the server's end point;
// "Server": where dorvek listens; "UDP_BC": the receive end point, with `sendTo` the send end
// point HOST:PORT), active.
struct Mapping {
    std::string name;
    uint16_t port = 0;
    std::string address = "127.0.0.1";
    std::string mode = "Client";
    std::string sendTo = {};
};

// A loopback port that was free a moment ago (for a listener that must be told its port).
uint16_t FreeLoopbackPort();
// Something accepts connections on 127.0.0.1:port (a connect succeeds).
bool LoopbackListening(uint16_t port);

// A dorvek home: ZELK.INI with [GlobalSet] values and the mappings; links under home/ports.
class DorvekHome {
public:
    DorvekHome(std::string binary, const std::string& home);
    void Set(const std::string& key, const std::string& value) { global_[key] = value; }
    void Add(const Mapping& m) { mappings_.push_back(m); }
    // Runs the desktop program (with its window) instead of the run without windows; the
    // display comes from the environment.
    void SetWindowed(bool on) { windowed_ = on; }
    // Runs the service run (--service) instead of the run without windows.
    void SetService(bool on) { service_ = on; }
    // Text appended to ZELK.INI as it stands (further sections).
    void AddText(const std::string& text) { extra_ += text; }
    bool WriteIni() const;

    const std::string& home() const { return home_; }
    std::string PortDir() const { return home_ + "/ports"; }
    std::string Link(const std::string& name) const { return PortDir() + "/" + name; }
    std::string LogFile() const { return home_ + "/dorvek.log"; }
    std::string Log() const { return ReadText(LogFile()); }

    // Writes the INI, starts dorvek --headless and waits until every mapping's link exists.
    bool Start(int ms = 15000);
    // Only starts; the caller waits (the benchmark times this).
    bool Launch();
    bool AllLinksExist() const;
    bool AnyLinkExists() const;
    // SIGTERM and wait for the exit; the wait status (empty at the deadline).
    std::optional<int> Stop(int ms = 15000);
    Child& child() { return child_; }

private:
    std::string binary_, home_;
    std::map<std::string, std::string> global_;
    std::vector<Mapping> mappings_;
    std::string extra_;
    bool windowed_ = false;
    bool service_ = false;
    Child child_;
};

// socat PTY,link=LINK,raw,echo=0 TCP:127.0.0.1:PORT
bool StartSocat(Child& c, const std::string& link, uint16_t port, const std::string& logFile = {});
// socat PTY,link=LINK,raw,echo=0 TCP-LISTEN:PORT,bind=127.0.0.1,reuseaddr: the same relay with
// the device connecting in; it serves one connection and ends when that closes.
bool StartSocatListen(Child& c, const std::string& link, uint16_t port, const std::string& logFile = {});
// socat PTY,link=LINK,raw,echo=0 UDP:127.0.0.1:PORT,bind=127.0.0.1:BINDPORT: what is written
// to the pty goes as datagrams from BINDPORT to PORT, and datagrams from PORT come out there.
bool StartSocatUdp(Child& c, const std::string& link, uint16_t port, uint16_t bindPort, const std::string& logFile = {});

// ser2net on 127.0.0.1 serving one end (`dev`) of a socat pseudo-terminal pair in `dir`; the
// other end (`far`) is the serial device's own side. With `telnet` the accepter speaks Telnet
// with the port-control option (RFC 2217), else it relays raw TCP.
class Ser2NetDevice {
public:
    static bool Available();   // ser2net and socat are installed
    bool Start(const std::string& dir, bool telnet, int ms = 10000);
    uint16_t port() const { return port_; }
    const std::string& dev() const { return dev_; }
    const std::string& far() const { return far_; }
    std::string Log() const { return ReadText(log_); }

private:
    Child pair_, server_;
    std::string dev_, far_, log_;
    uint16_t port_ = 0;
};

// The folder of the running program, for finding its siblings dorvek and devsim.
std::string SelfDir();

// Opens a serial port link read/write without becoming its controlling terminal, raw, at
// `baud`; -1 on failure. Blocking unless `nonBlocking`.
int OpenRaw(const std::string& path, int baud, bool nonBlocking = false);

// Reproducible test data: byte i of stream `seed` depends on i and seed, every value occurs.
std::string Pattern(uint64_t seed, uint64_t start, size_t n);

}  // namespace zelk::peers
