// dorbench: the same workload through dorvek and through socat (pty <-> TCP), alternating the
// two in one run, with devsim as the serial server. Prints every figure for both and the ratio.
//
//   latency   round trip port -> devsim echo -> port, 1 and 64 bytes, p50 and p99
//   throughput  port -> devsim bridge pty ("up") and back ("down"), content checked
//   idle      CPU share and resident memory with N idle mappings (socat: N processes, summed)
//   start-up  from exec until all N links exist
//   scale     256, 1024 (and 2048) mappings, each to an echo port of its own: start-up, PSS per
//             mapping, threads and shutdown (dorvek only)
//   server    the same latency and throughput with the port listening and devsim connecting in
//             (socat: TCP-LISTEN); idle CPU, memory and threads with 256 server-mode mappings,
//             each with one connected client
//   udp       latency through a UDP-mode port to a devsim UDP echo (socat: UDP with a bound
//             port); idle CPU, memory and threads with 256 UDP-mode mappings

#include "tests/e2e/peers.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <memory>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zelk::peers;
using clock_type = std::chrono::steady_clock;

namespace {

struct Options {
    int rounds = 5;
    int iterations = 2000;  // round trips per size, relay and round
    int mib = 32;
    double idleSeconds = 10;  // clock ticks of 10 ms: 0.1% of a core per tick
    std::vector<int> mappings = {64, 256};
    std::vector<int> intfs = {1, 0};
    std::vector<int> scale = {256, 1024};
    int giveUpSeconds = 120;  // per wait of a scale run: start-up, connections, shutdown
    int serverMappings = 256;  // server-mode mappings of the idle rows, one client each
    int udpMappings = 256;     // UDP-mode mappings of the idle rows
};

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "dorbench: %s\n", what.c_str());
    std::exit(1);
}

double Seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

// ---------------------------------------------------------------------------
// Results

// A figure that was not measured (socat has no counterpart, or dorvek never got that far).
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

struct Row {
    std::string figure, unit;
    double dorvek = 0, socat = 0;
    std::string goal;  // "" or a description
    bool met = true;
    std::string note;  // what went wrong, shown next to the goal
};

std::vector<Row> gRows;
std::vector<std::string> gFootnotes;

std::string Fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

void AddRow(const std::string& figure, const std::string& unit, double d, double s, const std::string& goal = {},
            bool met = true, const std::string& note = {}) {
    gRows.push_back({figure, unit, d, s, goal, met, note});
    auto value = [](double v) { return std::isnan(v) ? std::string("-") : Fixed(v, 2); };
    std::fprintf(stderr, "  %-40s dorvek %10s  socat %10s %s%s%s\n", figure.c_str(), value(d).c_str(), value(s).c_str(),
                 unit.c_str(), note.empty() ? "" : "  ", note.c_str());
}

void PrintTable() {
    std::printf("\n| figure | unit | dorvek | socat | dorvek/socat | goal |\n|---|---|---:|---:|---:|---|\n");
    for (const Row& r : gRows) {
        const int digits = std::abs(r.dorvek) >= 100 || std::abs(r.socat) >= 100 ? 0 : 2;
        auto value = [&](double v) { return std::isnan(v) ? std::string("-") : Fixed(v, digits); };
        const std::string ratio = r.socat > 0 && !std::isnan(r.dorvek) ? Fixed(r.dorvek / r.socat, 2) : "-";
        std::string goal = r.goal.empty() ? "" : r.goal + (r.met ? " ok" : " MISSED");
        if (!r.note.empty()) goal += (goal.empty() ? "" : " ") + ("(" + r.note + ")");
        std::printf("| %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.unit.c_str(), value(r.dorvek).c_str(),
                    value(r.socat).c_str(), ratio.c_str(), goal.c_str());
    }
    if (!gFootnotes.empty()) std::printf("\n");
    for (const std::string& f : gFootnotes) std::printf("%s\n", f.c_str());
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())) - 1));
    return v[i];
}

double Median(std::vector<double> v) { return Percentile(std::move(v), 50); }

// ---------------------------------------------------------------------------
// Data movement

bool ReadExactly(int fd, char* buf, size_t n, int ms) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r > 0) got += static_cast<size_t>(r);
        else if (r == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    }
    return true;
}

bool WriteAll(int fd, const char* buf, size_t n) {
    size_t sent = 0;
    while (sent < n) {
        const ssize_t w = ::write(fd, buf + sent, n - sent);
        if (w > 0) sent += static_cast<size_t>(w);
        else if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
        else {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
        }
    }
    return true;
}

// Writes probes into `out` until something arrives on `in` (the relay may still be connecting
// and drop the first ones), then a marker, and reads up to it: afterwards nothing is in flight.
bool Prime(int out, int in, int ms = 20000) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
    std::string got;
    char buf[4096];
    while (got.empty()) {
        if (clock_type::now() >= deadline) return false;
        if (!WriteAll(out, "p", 1)) return false;
        pollfd p{in, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            const ssize_t r = ::read(in, buf, sizeof buf);
            if (r > 0) got.append(buf, static_cast<size_t>(r));
        }
    }
    const std::string marker = "<marker-" + std::to_string(::getpid()) + ">";
    if (!WriteAll(out, marker.data(), marker.size())) return false;
    while (got.size() < marker.size() || got.compare(got.size() - marker.size(), marker.size(), marker) != 0) {
        if (clock_type::now() >= deadline) return false;
        pollfd p{in, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t r = ::read(in, buf, sizeof buf);
        if (r > 0) got.append(buf, static_cast<size_t>(r));
    }
    return true;
}

// Round trips of `size` bytes on a port whose far end echoes; microseconds each.
bool RoundTrips(int fd, size_t size, int count, std::vector<double>& out) {
    std::string msg = Pattern(size, 0, size), back(size, '\0');
    for (int i = 0; i < count; ++i) {
        msg[0] = static_cast<char>(i);
        const auto t0 = clock_type::now();
        if (::write(fd, msg.data(), size) != static_cast<ssize_t>(size)) return false;
        if (!ReadExactly(fd, back.data(), size, 5000)) return false;
        const auto t1 = clock_type::now();
        if (back != msg) return false;
        out.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    return true;
}

// Moves `data` from `out` to `in` (both non-blocking) and checks it; MiB/s, or -1.
double Transfer(int out, int in, const std::string& data) {
    constexpr size_t kChunk = 64 * 1024;
    std::string got(data.size(), '\0');
    size_t sent = 0, recv = 0;
    const auto t0 = clock_type::now();
    while (recv < data.size()) {
        pollfd p[2] = {{in, POLLIN, 0}, {out, static_cast<short>(sent < data.size() ? POLLOUT : 0), 0}};
        if (::poll(p, 2, 10000) <= 0) return -1;
        if ((p[1].revents & POLLOUT) && sent < data.size()) {
            const ssize_t w = ::write(out, data.data() + sent, std::min(kChunk, data.size() - sent));
            if (w > 0) sent += static_cast<size_t>(w);
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t r = ::read(in, got.data() + recv, std::min(kChunk, data.size() - recv));
            if (r > 0) recv += static_cast<size_t>(r);
            else if (r == 0 || (errno != EAGAIN && errno != EINTR)) return -1;
        }
    }
    const double s = Seconds(clock_type::now() - t0);
    if (got != data) {
        const size_t at = static_cast<size_t>(std::mismatch(got.begin(), got.end(), data.begin()).first - got.begin());
        std::fprintf(stderr, "dorbench: content differs at byte %zu of %zu\n", at, data.size());
        return -1;
    }
    return static_cast<double>(data.size()) / (1024.0 * 1024.0) / s;
}

// ---------------------------------------------------------------------------
// Process figures

struct ProcSample {
    double cpuSeconds = 0;
    double switches = 0;  // context switches of every thread
    double rssKiB = 0;
    int threads = 0;
};

double StatusField(const std::string& status, const std::string& key) {
    const size_t at = status.find("\n" + key + ":");
    return at == std::string::npos ? 0 : std::atof(status.c_str() + at + key.size() + 2);
}

ProcSample Sample(pid_t pid) {
    ProcSample s;
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string stat = ReadText(proc + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren != std::string::npos) {
        std::istringstream fields(stat.substr(paren + 2));
        std::string f;
        double utime = 0, stime = 0;
        for (int i = 3; fields >> f; ++i) {  // field 3 is the state
            if (i == 14) utime = std::atof(f.c_str());
            if (i == 15) {
                stime = std::atof(f.c_str());
                break;
            }
        }
        s.cpuSeconds = (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    const std::string status = ReadText(proc + "/status");
    s.rssKiB = StatusField(status, "VmRSS");
    s.threads = static_cast<int>(StatusField(status, "Threads"));
    if (DIR* d = ::opendir((proc + "/task").c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string ts = ReadText(proc + "/task/" + e->d_name + "/status");
            s.switches += StatusField(ts, "voluntary_ctxt_switches") + StatusField(ts, "nonvoluntary_ctxt_switches");
        }
        ::closedir(d);
    }
    return s;
}

ProcSample SampleAll(const std::vector<pid_t>& pids) {
    ProcSample sum;
    for (pid_t p : pids) {
        const ProcSample s = Sample(p);
        sum.cpuSeconds += s.cpuSeconds;
        sum.switches += s.switches;
        sum.rssKiB += s.rssKiB;
        sum.threads += s.threads;
    }
    return sum;
}

struct IdleFigures {
    double startupMs = 0, cpuPercent = 0, wakeupsPerSec = 0, rssMiB = 0;
    int threads = 0;
    double CpuPerSwitchUs() const { return wakeupsPerSec > 0 ? cpuPercent / 100.0 / wakeupsPerSec * 1e6 : 0; }
};

IdleFigures MeasureIdle(const std::vector<pid_t>& pids, double seconds) {
    // Let start-up work (connects, first reports) settle before the window opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const ProcSample a = SampleAll(pids);
    const auto t0 = clock_type::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const ProcSample b = SampleAll(pids);
    const double s = Seconds(clock_type::now() - t0);
    IdleFigures f;
    f.cpuPercent = 100.0 * (b.cpuSeconds - a.cpuSeconds) / s;
    f.wakeupsPerSec = (b.switches - a.switches) / s;
    f.rssMiB = b.rssKiB / 1024.0;
    f.threads = b.threads;
    return f;
}

// A descriptor that becomes readable when the child `pid` ends (a pidfd). The child stays a
// zombie until its owner reaps it.
class ExitWatch {
public:
    explicit ExitWatch(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
        if (fd_ < 0) Fail("pidfd_open: " + std::string(std::strerror(errno)));
    }
    ~ExitWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;
    int fd() const { return fd_; }
    // True once the process ended; false at the deadline.
    bool Wait(int ms) const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }

private:
    int fd_ = -1;
};

// Watches `dir` for the links `names` (made directly or renamed into place).
class LinkWatch {
public:
    LinkWatch(const std::string& dir, const std::vector<std::string>& names) : dir_(dir), missing_(names.begin(), names.end()) {
        fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) Fail("inotify on " + dir);
    }
    ~LinkWatch() { ::close(fd_); }
    LinkWatch(const LinkWatch&) = delete;
    LinkWatch& operator=(const LinkWatch&) = delete;
    // True once every link exists; false at the deadline or when `exitFd` (an ExitWatch) says
    // the program making them has ended.
    bool Wait(int ms, int exitFd = -1) {
        const auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
        alignas(inotify_event) char buf[64 * 1024];
        while (!missing_.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
            if (left <= 0) break;
            pollfd p[2] = {{fd_, POLLIN, 0}, {exitFd, POLLIN, 0}};
            if (::poll(p, exitFd >= 0 ? 2 : 1, static_cast<int>(left)) <= 0) continue;
            for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
                for (ssize_t off = 0; off < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
                    if (e->len) missing_.erase(e->name);
                    off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                }
            }
            if (p[1].revents) break;
        }
        // Events only say a name appeared; the links themselves must be there now.
        for (auto it = missing_.begin(); it != missing_.end();) it = Exists(dir_ + "/" + *it) ? missing_.erase(it) : ++it;
        return missing_.empty();
    }
    size_t Missing() const { return missing_.size(); }

private:
    std::string dir_;
    std::set<std::string> missing_;
    int fd_ = -1;
};

std::vector<std::string> Names(const std::string& prefix, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back(prefix + std::to_string(i));
    return v;
}

// ---------------------------------------------------------------------------
// Phases

struct Setup {
    std::string bin = SelfDir();
    std::string dorvek = bin + "/dorvek";
    std::string devsim = bin + "/devsim";
};

void StopDorvek(DorvekHome& d) {
    const auto status = d.Stop(30000);
    if (!ExitedCleanly(status))
        std::fprintf(stderr, "dorbench: dorvek ended with %s (log %s)\n", DescribeStatus(status).c_str(), d.LogFile().c_str());
    if (d.AnyLinkExists()) std::fprintf(stderr, "dorbench: dorvek left links in %s\n", d.PortDir().c_str());
}

void StopAll(std::vector<Child>& children) {
    for (Child& c : children) c.Signal(SIGTERM);
    for (Child& c : children) c.WaitExit(5000);
    children.clear();
}

// The two relays under test, each as the ends a serial program and the device see: a port
// whose far end echoes (latency), a port whose far end is a devsim bridge (throughput) and that
// bridge's own pty.
struct RelayEnds {
    int lat = -1, thr = -1, bridge = -1;
    std::vector<double> rtt[2];
    std::vector<double> up, down;
};

struct LatencyGoals {
    double p50 = 1.5, p99 = 2;  // at most this many times socat's
};

// Opens the links raw and waits until each relay carries data (the far end may still be
// connecting). [0] is dorvek, [1] socat. Without throughput links (empty `thr`) only latency
// is measured.
void OpenRelays(RelayEnds (&relays)[2], const std::string (&lat)[2], const std::string (&thr)[2] = {},
                const std::string (&bridge)[2] = {}) {
    for (int k = 0; k < 2; ++k) {
        const bool throughput = !thr[k].empty();
        relays[k].lat = OpenRaw(lat[k], 115200);
        if (throughput) {
            relays[k].thr = OpenRaw(thr[k], 115200, true);
            relays[k].bridge = OpenRaw(bridge[k], 115200, true);
        }
        if (relays[k].lat < 0 || (throughput && (relays[k].thr < 0 || relays[k].bridge < 0)))
            Fail("cannot open the ports: " + std::string(std::strerror(errno)));
        if (!Prime(relays[k].lat, relays[k].lat) || (throughput && !Prime(relays[k].thr, relays[k].bridge)))
            Fail(std::string(k ? "socat" : "dorvek") + " relays nothing");
    }
}

void CloseRelays(RelayEnds (&relays)[2]) {
    for (RelayEnds& rl : relays)
        for (int fd : {rl.lat, rl.thr, rl.bridge})
            if (fd >= 0) ::close(fd);
}

// Latency and throughput (when the relays have throughput links) of both relays, alternating
// them, and their rows.
void MeasureRelays(const Options& o, RelayEnds (&relays)[2], const std::string& tag, const LatencyGoals& goals) {
    const bool throughput = relays[0].thr >= 0;
    const size_t sizes[2] = {1, 64};
    for (int k = 0; k < 2; ++k)  // warm-up, not counted
        for (size_t z : sizes) {
            std::vector<double> unused;
            RoundTrips(relays[k].lat, z, std::max(10, o.iterations / 10), unused);
        }
    const std::string data = throughput ? Pattern(7, 0, static_cast<size_t>(o.mib) << 20) : std::string();
    // Latency in short alternating blocks, so that both relays meet the same load of the
    // machine; throughput runs alternate who goes first from round to round.
    constexpr int kBlock = 100;
    for (int r = 0; r < o.rounds; ++r) {
        for (int done = 0; done < o.iterations; done += kBlock)
            for (int step = 0; step < 2; ++step) {
                RelayEnds& rl = relays[(r + done / kBlock + step) % 2];
                for (int z = 0; z < 2; ++z)
                    if (!RoundTrips(rl.lat, sizes[z], std::min(kBlock, o.iterations - done), rl.rtt[z]))
                        Fail("round trip lost or corrupted" + tag);
            }
        for (int step = 0; step < 2 && throughput; ++step) {
            const int k = (r + step) % 2;
            RelayEnds& rl = relays[k];
            const double up = Transfer(rl.thr, rl.bridge, data);
            const double down = Transfer(rl.bridge, rl.thr, data);
            if (up < 0 || down < 0) Fail(std::string(k ? "socat" : "dorvek") + " throughput run failed" + tag);
            rl.up.push_back(up);
            rl.down.push_back(down);
        }
    }
    auto times = [](double v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "<= %gx", v);
        return std::string(buf);
    };
    const std::string p50Goal = times(goals.p50), p99Goal = times(goals.p99);
    for (int z = 0; z < 2; ++z) {
        const std::string name = "latency " + std::to_string(sizes[z]) + " B ";
        const double d50 = Percentile(relays[0].rtt[z], 50), s50 = Percentile(relays[1].rtt[z], 50);
        const double d99 = Percentile(relays[0].rtt[z], 99), s99 = Percentile(relays[1].rtt[z], 99);
        AddRow(name + "p50" + tag, "us", d50, s50, p50Goal, d50 <= goals.p50 * s50);
        AddRow(name + "p99" + tag, "us", d99, s99, p99Goal, d99 <= goals.p99 * s99);
    }
    if (!throughput) return;
    const double du = Median(relays[0].up), su = Median(relays[1].up);
    const double dd = Median(relays[0].down), sd = Median(relays[1].down);
    AddRow("throughput port->network " + std::to_string(o.mib) + " MiB" + tag, "MiB/s", du, su, ">= 1x", du >= su);
    AddRow("throughput network->port " + std::to_string(o.mib) + " MiB" + tag, "MiB/s", dd, sd, ">= 1x", dd >= sd);
}

// Latency and throughput for one client implementation.
void RelayPhase(const Setup& s, const Options& o, int intf) {
    const std::string tag = " [TCPIPIntf " + std::to_string(intf) + "]";
    std::fprintf(stderr, "relay figures%s\n", tag.c_str());
    ScratchDir dir("dorbench");
    const std::string bridgeD = dir.file("bridge-dorvek"), bridgeS = dir.file("bridge-socat");
    DevSim devsim(s.devsim);
    if (!devsim.Start({"--echo", "0", "--echo", "0", "--bridge", "0:" + bridgeD, "--bridge", "0:" + bridgeS}))
        Fail("devsim did not start: " + devsim.Log());

    DorvekHome dorvek(s.dorvek, dir.path());
    dorvek.Set("TCPIPIntf", std::to_string(intf));
    dorvek.Add({"ttyLAT", devsim.Port(0)});
    dorvek.Add({"ttyTHR", devsim.Port(2)});
    if (!dorvek.Start(20000)) Fail("dorvek did not make its links: " + dorvek.Log());
    std::vector<Child> socat(2);
    const std::string latS = dir.file("socat-lat"), thrS = dir.file("socat-thr");
    if (!StartSocat(socat[0], latS, devsim.Port(1), dir.file("socat.log")) ||
        !StartSocat(socat[1], thrS, devsim.Port(3), dir.file("socat.log")) ||
        !WaitFor([&] { return Exists(latS) && Exists(thrS); }, 10000))
        Fail("socat did not make its links");

    RelayEnds relays[2];
    OpenRelays(relays, {dorvek.Link("ttyLAT"), latS}, {dorvek.Link("ttyTHR"), thrS}, {bridgeD, bridgeS});
    MeasureRelays(o, relays, tag, {});
    CloseRelays(relays);
    StopDorvek(dorvek);
    StopAll(socat);
    devsim.Stop();
}

// Throughput through a real device server: dorvek with the Telnet port control (synprot 4) to a
// ser2net telnet(rfc2217) accepter, against socat to a ser2net raw accepter. The escaping and
// the option must cost less than 10%.
void ComPortPhase(const Setup& s, const Options& o, int intf) {
    const std::string tag = " [RFC 2217, TCPIPIntf " + std::to_string(intf) + "]";
    std::fprintf(stderr, "relay figures%s\n", tag.c_str());
    ScratchDir dir("dorbench-rfc2217");
    Ser2NetDevice devices[2];   // [0] dorvek's (Telnet), [1] socat's (raw)
    for (int k = 0; k < 2; ++k)
        if (!devices[k].Start(dir.path(), k == 0)) Fail("ser2net did not start: " + devices[k].Log());
    DorvekHome dorvek(s.dorvek, dir.path());
    dorvek.Set("TCPIPIntf", std::to_string(intf));
    dorvek.Set("synprot", "4");
    dorvek.Add({"ttyTHR", devices[0].port()});
    if (!dorvek.Start(20000)) Fail("dorvek did not make its links: " + dorvek.Log());
    Child socat;
    const std::string thrS = dir.file("socat-thr");
    if (!StartSocat(socat, thrS, devices[1].port(), dir.file("socat.log")) || !WaitFor([&] { return Exists(thrS); }, 10000))
        Fail("socat did not make its link");

    int port[2] = {OpenRaw(dorvek.Link("ttyTHR"), 115200, true), OpenRaw(thrS, 115200, true)};
    int far[2] = {OpenRaw(devices[0].far(), 115200, true), OpenRaw(devices[1].far(), 115200, true)};
    for (int k = 0; k < 2; ++k)
        if (port[k] < 0 || far[k] < 0 || !Prime(port[k], far[k]))
            Fail(std::string(k ? "socat" : "dorvek") + " relays nothing through ser2net");
    // Every byte value, with runs of 0xFF: the bytes the escaping doubles.
    std::string data = Pattern(9, 0, static_cast<size_t>(o.mib) << 20);
    for (size_t off = 0; off < data.size(); off += 4096) data.replace(off, std::min<size_t>(64, data.size() - off), 64, '\xff');
    std::vector<double> up[2], down[2];
    for (int r = 0; r < o.rounds; ++r)
        for (int step = 0; step < 2; ++step) {
            const int k = (r + step) % 2;
            const double u = Transfer(port[k], far[k], data), d = Transfer(far[k], port[k], data);
            if (u < 0 || d < 0) Fail(std::string(k ? "socat" : "dorvek") + " throughput run failed" + tag);
            up[k].push_back(u);
            down[k].push_back(d);
        }
    const double du = Median(up[0]), su = Median(up[1]), dd = Median(down[0]), sd = Median(down[1]);
    AddRow("throughput port->network " + std::to_string(o.mib) + " MiB" + tag, "MiB/s", du, su, ">= 0.9x", du >= 0.9 * su);
    AddRow("throughput network->port " + std::to_string(o.mib) + " MiB" + tag, "MiB/s", dd, sd, ">= 0.9x", dd >= 0.9 * sd);
    for (int k = 0; k < 2; ++k) {
        ::close(port[k]);
        ::close(far[k]);
    }
    StopDorvek(dorvek);
    socat.Signal(SIGTERM);
    socat.WaitExit(5000);
}

// What a loaded extension library costs: dorvek with the pass-through library beside it against
// dorvek without one (the second column of these rows), each relaying to a devsim bridge.
void ExtLibPhase(const Setup& s, const Options& o, int intf) {
    const std::string tag = " [pass-through library, TCPIPIntf " + std::to_string(intf) + "]";
    std::fprintf(stderr, "relay figures%s\n", tag.c_str());
    ScratchDir dir("dorbench-extlib");
    const std::string bridge[2] = {dir.file("bridge-lib"), dir.file("bridge-none")};
    DevSim devsim(s.devsim);
    if (!devsim.Start({"--bridge", "0:" + bridge[0], "--bridge", "0:" + bridge[1]}))
        Fail("devsim did not start: " + devsim.Log());
    std::unique_ptr<DorvekHome> homes[2];
    for (int k = 0; k < 2; ++k) {
        homes[k] = std::make_unique<DorvekHome>(s.dorvek, dir.file(k ? "none" : "lib"));
        homes[k]->Set("TCPIPIntf", std::to_string(intf));
        homes[k]->Set("ExtDll", k ? "none.so" : "passthrough.so");
        homes[k]->Add({"ttyTHR", devsim.Port(k)});
        std::error_code ec;
        std::filesystem::create_directories(homes[k]->home(), ec);
        if (k == 0 && !std::filesystem::copy_file(s.bin + "/passthrough.so", homes[k]->home() + "/passthrough.so",
                                                  std::filesystem::copy_options::overwrite_existing, ec))
            Fail("cannot copy passthrough.so: build the target bench_passlib");
        if (!homes[k]->Start(20000)) Fail("dorvek did not make its links: " + homes[k]->Log());
    }
    if (homes[0]->Log().find("Extension library: passthrough.so") == std::string::npos)
        Fail("dorvek did not load the pass-through library: " + homes[0]->Log());
    int port[2], far[2];
    for (int k = 0; k < 2; ++k) {
        port[k] = OpenRaw(homes[k]->Link("ttyTHR"), 115200, true);
        far[k] = OpenRaw(bridge[k], 115200, true);
        if (port[k] < 0 || far[k] < 0 || !Prime(port[k], far[k])) Fail("dorvek relays nothing" + tag);
    }
    const std::string data = Pattern(11, 0, static_cast<size_t>(o.mib) << 20);
    std::vector<double> up[2], down[2];
    for (int r = 0; r < o.rounds; ++r)
        for (int step = 0; step < 2; ++step) {
            const int k = (r + step) % 2;
            const double u = Transfer(port[k], far[k], data), d = Transfer(far[k], port[k], data);
            if (u < 0 || d < 0) Fail("throughput run failed" + tag);
            up[k].push_back(u);
            down[k].push_back(d);
        }
    const double du = Median(up[0]), su = Median(up[1]), dd = Median(down[0]), sd = Median(down[1]);
    AddRow("throughput port->network " + std::to_string(o.mib) + " MiB" + tag, "MiB/s", du, su, ">= 0.9x", du >= 0.9 * su);
    AddRow("throughput network->port " + std::to_string(o.mib) + " MiB" + tag, "MiB/s", dd, sd, ">= 0.9x", dd >= 0.9 * sd);
    const std::string note = "Rows [pass-through library]: the second column is dorvek without a library, not socat.";
    if (std::find(gFootnotes.begin(), gFootnotes.end(), note) == gFootnotes.end()) gFootnotes.push_back(note);
    for (int k = 0; k < 2; ++k) {
        ::close(port[k]);
        ::close(far[k]);
        StopDorvek(*homes[k]);
    }
    devsim.Stop();
}

// Starts dorvek with the mappings of its home (`names`) and times it from the exec until every
// link exists; gives up after `ms` or when dorvek ends first.
struct Launch {
    double ms = 0;
    int links = 0;  // of names.size()
    bool complete = false;
};

Launch TimedLaunch(DorvekHome& dorvek, const std::vector<std::string>& names, int ms) {
    if (!dorvek.WriteIni()) Fail("cannot write " + dorvek.home());
    LinkWatch watch(dorvek.PortDir(), names);
    const auto t0 = clock_type::now();
    if (!dorvek.Launch()) Fail("cannot start dorvek");
    const ExitWatch exited(dorvek.child().pid());
    Launch l;
    l.complete = watch.Wait(ms, exited.fd());
    l.ms = Seconds(clock_type::now() - t0) * 1000;
    l.links = static_cast<int>(names.size() - watch.Missing());
    return l;
}

// One kind of idle mapping: how dorvek's home gets N of them (named `names`) and how socat
// number i plays mapping i.
struct IdleKind {
    std::string tag;
    std::function<void(DorvekHome&, const std::vector<std::string>& names)> configure;
    std::function<bool(Child&, const std::string& link, size_t i)> startSocat;
};

IdleFigures DorvekIdle(const Setup& s, const Options& o, const IdleKind& kind, int n) {
    ScratchDir dir("dorbench-idle");
    DorvekHome dorvek(s.dorvek, dir.path());
    const std::vector<std::string> names = Names("ttyI", n);
    kind.configure(dorvek, names);
    const Launch l = TimedLaunch(dorvek, names, 60000);
    if (!l.complete) Fail("dorvek did not make " + std::to_string(n) + " links: " + dorvek.Log());
    IdleFigures f = MeasureIdle({dorvek.child().pid()}, o.idleSeconds);
    f.startupMs = l.ms;
    StopDorvek(dorvek);
    return f;
}

IdleFigures SocatIdle(const Options& o, const IdleKind& kind, int n) {
    ScratchDir dir("dorbench-idle");
    const std::vector<std::string> names = Names("ttyS", n);
    LinkWatch watch(dir.path(), names);
    std::vector<Child> socat(static_cast<size_t>(n));
    const auto t0 = clock_type::now();
    for (size_t i = 0; i < socat.size(); ++i)
        if (!kind.startSocat(socat[i], dir.file(names[i]), i)) Fail("cannot start socat");
    if (!watch.Wait(60000)) Fail("socat did not make " + std::to_string(n) + " links");
    const double startup = Seconds(clock_type::now() - t0) * 1000;
    std::vector<pid_t> pids;
    for (Child& c : socat) pids.push_back(c.pid());
    IdleFigures f = MeasureIdle(pids, o.idleSeconds);
    f.startupMs = startup;
    StopAll(socat);
    return f;
}

// Idle figures of N mappings of one kind for dorvek and socat, in the order given, and their rows.
void IdleRows(const Setup& s, const Options& o, const IdleKind& kind, int n, bool socatFirst) {
    IdleFigures d, so;
    if (!socatFirst) {
        d = DorvekIdle(s, o, kind, n);
        so = SocatIdle(o, kind, n);
    } else {
        so = SocatIdle(o, kind, n);
        d = DorvekIdle(s, o, kind, n);
    }
    const std::string& tag = kind.tag;
    const std::string m = std::to_string(n) + " idle mappings";
    const bool big = n >= 256;
    AddRow("CPU, " + m + tag, "% core", d.cpuPercent, so.cpuPercent, big ? "< 1%" : "", d.cpuPercent < 1.0);
    AddRow("context switches, " + m + tag, "1/s", d.wakeupsPerSec, so.wakeupsPerSec);
    AddRow("CPU per context switch, " + m + tag, "us", d.CpuPerSwitchUs(), so.CpuPerSwitchUs());
    AddRow("resident memory, " + m + tag, "MiB", d.rssMiB, so.rssMiB, big ? "< 64 MiB" : "", d.rssMiB < 64);
    AddRow("threads, " + m + tag, "", d.threads, so.threads);
    AddRow("start-up, " + std::to_string(n) + " mappings" + tag, "ms", d.startupMs, so.startupMs, big ? "< 2000 ms" : "",
           d.startupMs < 2000);
}

void IdlePhase(const Setup& s, const Options& o, int intf) {
    const std::string tag = " [TCPIPIntf " + std::to_string(intf) + "]";
    std::fprintf(stderr, "idle figures%s\n", tag.c_str());
    DevSim devsim(s.devsim);
    if (!devsim.Start({"--echo", "0"})) Fail("devsim did not start: " + devsim.Log());
    const uint16_t port = devsim.Port(0);
    const IdleKind kind{tag,
                        [&](DorvekHome& d, const std::vector<std::string>& names) {
                            d.Set("TCPIPIntf", std::to_string(intf));
                            for (const std::string& name : names) d.Add({name, port});
                        },
                        [&](Child& c, const std::string& link, size_t) { return StartSocat(c, link, port); }};
    for (size_t i = 0; i < o.mappings.size(); ++i) IdleRows(s, o, kind, o.mappings[i], i % 2 == 1);
    devsim.Stop();
}

// ---------------------------------------------------------------------------
// Scale: many mappings, each to an echo port of its own

// Connections in state ESTABLISHED from anywhere on 127.0.0.1 to one of `ports`, counted once
// per port: with one mapping per port, the number of connected mappings.
int ConnectedPorts(const std::set<uint16_t>& ports) {
    std::istringstream in(ReadText("/proc/net/tcp"));
    std::set<uint16_t> seen;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string slot, local, remote, state;
        words >> slot >> local >> remote >> state;
        const size_t colon = remote.find(':');
        if (state != "01" || colon == std::string::npos || remote.compare(0, colon, "0100007F") != 0) continue;
        const auto port = static_cast<uint16_t>(std::strtoul(remote.c_str() + colon + 1, nullptr, 16));
        if (ports.count(port)) seen.insert(port);
    }
    return static_cast<int>(seen.size());
}

// Proportional set size of the process (kernel's sum over its mappings), KiB; NaN when gone.
double PssKiB(pid_t pid) {
    const std::string rollup = ReadText("/proc/" + std::to_string(pid) + "/smaps_rollup");
    const size_t at = rollup.find("\nPss:");
    return at == std::string::npos ? kNone : std::atof(rollup.c_str() + at + 5);
}

// Waits until the process uses at most one clock tick (10 ms) in a 500 ms window, i.e. under
// 2% of a core; false when it is still busy after `ms` or has ended.
bool WaitSettled(pid_t pid, const ExitWatch& exited, int ms) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
    double before = Sample(pid).cpuSeconds;
    const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    while (clock_type::now() < deadline) {
        if (exited.Wait(500)) return false;
        const double now = Sample(pid).cpuSeconds;
        if (now - before <= tick * 1.5) return true;
        before = now;
    }
    return false;
}

void Note(std::string& to, const std::string& what) { to += (to.empty() ? "" : "; ") + what; }

// One dorvek with N mappings, each to a devsim echo port of its own. Every step waits at most
// the give-up time and leaves a note saying why a figure is missing or suspect.
class ScaleRun {
public:
    ScaleRun(const Setup& s, const Options& o, int intf, int n);
    ScaleRun(const ScaleRun&) = delete;
    ScaleRun& operator=(const ScaleRun&) = delete;
    ~ScaleRun() {
        dorvek_.child().Kill();
        for (auto& devsim : devsims_) devsim->Stop();
    }
    // Until every mapping is connected (ESTABLISHED) and the process is quiet.
    void WaitIdle();
    void SampleIdle();
    // SIGTERM until the process has exited with every link removed.
    void Stop();

    const int n;
    Launch launch;
    std::string startNote;
    double pssKiB = kNone;
    int threads = 0;
    std::string idleNote;
    double shutdownMs = kNone;
    std::string stopNote;

private:
    bool Ended() const { return exited_->Wait(0); }
    void Ending(const std::string& step);  // dorvek ended without being asked
    void Report(const std::string& note) const {
        if (!note.empty()) std::fprintf(stderr, "dorbench: %d mappings: %s (log %s)\n", n, note.c_str(), dorvek_.LogFile().c_str());
    }

    const int giveUp_;
    std::vector<std::unique_ptr<DevSim>> devsims_;
    std::set<uint16_t> ports_;
    ScratchDir dir_{"dorbench-scale"};
    DorvekHome dorvek_;
    std::vector<std::string> names_;
    std::unique_ptr<ExitWatch> exited_;
};

ScaleRun::ScaleRun(const Setup& s, const Options& o, int intf, int count)
    : n(count), giveUp_(o.giveUpSeconds * 1000), dorvek_(s.dorvek, dir_.path()), names_(Names("ttyN", count)) {
    // Simulators of kPortsPerDevsim ports each, so that even a hard limit of 1024 open files
    // leaves the peers standing and only dorvek meets the limit.
    constexpr int kPortsPerDevsim = 256;
    dorvek_.Set("TCPIPIntf", std::to_string(intf));
    for (int first = 0; first < n; first += kPortsPerDevsim) {
        const int size = std::min(kPortsPerDevsim, n - first);
        std::vector<std::string> args;
        for (int i = 0; i < size; ++i) args.insert(args.end(), {"--echo", "0"});
        auto& devsim = devsims_.emplace_back(std::make_unique<DevSim>(s.devsim));
        if (!devsim->Start(args, 30000) || devsim->Port(static_cast<size_t>(size - 1)) == 0)
            Fail("devsim did not open " + std::to_string(size) + " echo ports: " + devsim->Log());
        for (int i = 0; i < size; ++i) {
            const uint16_t port = devsim->Port(static_cast<size_t>(i));
            dorvek_.Add({names_[static_cast<size_t>(first + i)], port});
            ports_.insert(port);
        }
    }
    launch = TimedLaunch(dorvek_, names_, giveUp_);
    exited_ = std::make_unique<ExitWatch>(dorvek_.child().pid());
    if (!launch.complete) {
        const std::string links = std::to_string(launch.links) + " of " + std::to_string(n) + " links";
        Note(startNote, links + " after " + Fixed(launch.ms / 1000, 0) + " s");
        Note(idleNote, links);
        Report(startNote);
    }
}

void ScaleRun::Ending(const std::string& step) {
    const std::string note = "dorvek ended " + step + " (" + DescribeStatus(dorvek_.child().WaitExit(5000)) + ")";
    Note(idleNote, note);
    Note(stopNote, note);
    Report(note);
}

void ScaleRun::WaitIdle() {
    if (Ended()) return Ending("while starting");
    // /proc/net/tcp is long with thousands of sockets: look ten times a second, not more.
    const auto deadline = clock_type::now() + std::chrono::milliseconds(std::max(5000, giveUp_ - static_cast<int>(launch.ms)));
    int connected = 0;
    while ((connected = ConnectedPorts(ports_)) < n && clock_type::now() < deadline && !exited_->Wait(100)) {
    }
    std::string note;
    if (connected < n) Note(note, std::to_string(connected) + " of " + std::to_string(n) + " connected");
    if (!WaitSettled(dorvek_.child().pid(), *exited_, 15000)) Note(note, "never idle");
    Report(note);
    Note(idleNote, note);
}

void ScaleRun::SampleIdle() {
    if (Ended()) return Ending("while idle");
    pssKiB = PssKiB(dorvek_.child().pid());
    threads = Sample(dorvek_.child().pid()).threads;
}

void ScaleRun::Stop() {
    if (Ended()) return;
    const auto t0 = clock_type::now();
    dorvek_.child().Signal(SIGTERM);
    const bool ended = exited_->Wait(giveUp_);
    const double ms = Seconds(clock_type::now() - t0) * 1000;
    if (ended) {
        // Links are removed before the exit; whatever is left now stays.
        int left = 0;
        for (const std::string& name : names_) left += Exists(dorvek_.Link(name)) ? 1 : 0;
        const auto status = dorvek_.child().WaitExit(5000);
        if (left > 0) Note(stopNote, std::to_string(left) + " links left behind");
        if (!ExitedCleanly(status)) Note(stopNote, "ended with " + DescribeStatus(status));
        if (left == 0) shutdownMs = ms;
    } else {
        Note(stopNote, "still running " + Fixed(ms / 1000, 0) + " s after SIGTERM");
    }
    Report(stopNote);
}

void ScalePhase(const Setup& s, const Options& o, int intf) {
    const std::string tag = " [TCPIPIntf " + std::to_string(intf) + "]";
    std::fprintf(stderr, "scale figures%s\n", tag.c_str());
    for (const int n : o.scale) {
        // A dorvek with one mapping runs alongside and is sampled at the same moment: its PSS
        // (the program and its share of the libraries, which moves with whoever else maps
        // them) is taken off the big one's.
        ScaleRun base(s, o, intf, 1);
        base.WaitIdle();
        ScaleRun run(s, o, intf, n);
        run.WaitIdle();
        base.SampleIdle();
        run.SampleIdle();
        run.Stop();
        base.Stop();

        const std::string m = "scale " + std::to_string(n) + ": ";
        const double startGoal = n >= 2048 ? 2000 : n >= 1024 ? 1000 : n >= 256 ? 2000 : 0;
        AddRow(m + "start-up" + tag, "ms", run.launch.ms, kNone, startGoal > 0 ? "< " + Fixed(startGoal, 0) + " ms" : "",
               run.launch.complete && run.launch.ms < startGoal, run.startNote);
        std::string idleNote = run.idleNote;
        if (!base.idleNote.empty()) Note(idleNote, "1 mapping: " + base.idleNote);
        AddRow(m + "PSS of the process" + tag, "KiB", run.pssKiB, kNone, "", true,
               "1 mapping alongside: " + (std::isnan(base.pssKiB) ? std::string("-") : Fixed(base.pssKiB, 0)) + " KiB");
        const double perMapping = n > 1 ? (run.pssKiB - base.pssKiB) / (n - 1) : kNone;
        AddRow(m + "PSS per idle mapping" + tag, "KiB", perMapping, kNone, n >= 256 ? "< 64 KiB" : "",
               idleNote.empty() && perMapping < 64, idleNote);
        AddRow(m + "threads" + tag, "", std::isnan(run.pssKiB) ? kNone : run.threads, kNone);
        AddRow(m + "shutdown" + tag, "ms", run.shutdownMs, kNone, n == 1024 ? "< 1000 ms" : "",
               run.stopNote.empty() && run.shutdownMs < 1000, run.stopNote);
    }
}

// ---------------------------------------------------------------------------
// Server mode: dorvek (RunMode=Server) and socat (TCP-LISTEN) listen; devsim connects in

// `n` different loopback ports that were free a moment ago.
std::vector<uint16_t> FreePorts(int n) {
    std::set<uint16_t> seen;
    std::vector<uint16_t> ports;
    for (int tries = 0; static_cast<int>(ports.size()) < n && tries < n * 10 + 100; ++tries) {
        const uint16_t p = FreeLoopbackPort();
        if (p != 0 && seen.insert(p).second) ports.push_back(p);
    }
    if (static_cast<int>(ports.size()) < n) Fail("no " + std::to_string(n) + " free loopback ports");
    return ports;
}

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// devsim connecting to each of `ports`: echo services, or with `bridges` (same length) a bridge
// with that pty link for every port whose entry is not empty.
void StartConnectingDevSim(DevSim& devsim, const std::vector<uint16_t>& ports, const std::vector<std::string>& bridges = {}) {
    std::vector<std::string> args = {"--retry-ms", "100"};
    for (size_t i = 0; i < ports.size(); ++i) {
        if (i < bridges.size() && !bridges[i].empty()) args.insert(args.end(), {"--connect-bridge", Loopback(ports[i]) + ":" + bridges[i]});
        else args.insert(args.end(), {"--connect-echo", Loopback(ports[i])});
    }
    if (!devsim.Start(args, 30000)) Fail("devsim did not start: " + devsim.Log());
}

// Until every one of `ports` has an established connection from devsim; false at the deadline.
bool WaitConnected(const std::vector<uint16_t>& ports, int ms) {
    const std::set<uint16_t> set(ports.begin(), ports.end());
    const auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
    while (ConnectedPorts(set) < static_cast<int>(set.size())) {
        if (clock_type::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Latency and throughput through a server-mode port, the device connecting in.
void ServerRelayPhase(const Setup& s, const Options& o) {
    const std::string tag = " [server mode]";
    std::fprintf(stderr, "relay figures%s\n", tag.c_str());
    ScratchDir dir("dorbench-server");
    const std::string bridgeD = dir.file("bridge-dorvek"), bridgeS = dir.file("bridge-socat");
    const std::vector<uint16_t> ports = FreePorts(4);  // dorvek latency, throughput; socat the same

    DorvekHome dorvek(s.dorvek, dir.path());
    dorvek.Set("RunMode", "Server");
    dorvek.Add({"ttyLAT", ports[0], "127.0.0.1", "Server"});
    dorvek.Add({"ttyTHR", ports[1], "127.0.0.1", "Server"});
    if (!dorvek.Start(20000)) Fail("dorvek did not make its links: " + dorvek.Log());
    // socat is listening before the device comes; the device retries every 100 ms meanwhile.
    std::vector<Child> socat(2);
    const std::string latS = dir.file("socat-lat"), thrS = dir.file("socat-thr");
    if (!StartSocatListen(socat[0], latS, ports[2], dir.file("socat.log")) ||
        !StartSocatListen(socat[1], thrS, ports[3], dir.file("socat.log")) ||
        !WaitFor([&] { return Exists(latS) && Exists(thrS); }, 10000))
        Fail("socat did not make its links");
    DevSim devsim(s.devsim);
    StartConnectingDevSim(devsim, ports, {"", bridgeD, "", bridgeS});
    if (!WaitConnected(ports, 20000)) Fail("devsim did not connect to all four listeners: " + devsim.Log());

    RelayEnds relays[2];
    OpenRelays(relays, {dorvek.Link("ttyLAT"), latS}, {dorvek.Link("ttyTHR"), thrS}, {bridgeD, bridgeS});
    MeasureRelays(o, relays, tag, {1.2, 1.5});
    CloseRelays(relays);
    StopDorvek(dorvek);
    StopAll(socat);
    devsim.Stop();
}

struct ServerIdleFigures {
    IdleFigures idle;
    double pssMiB = kNone;
    std::string note;  // why the figures may not show an idle, fully connected state
};

// N listeners of one kind, one devsim connected to all of them: waits until every port has its
// client and the listeners are quiet, then takes the idle figures of `pids` (summed).
ServerIdleFigures MeasureServerIdle(const Setup& s, const Options& o, const std::vector<uint16_t>& ports,
                                    const std::vector<pid_t>& pids) {
    ServerIdleFigures f;
    DevSim devsim(s.devsim);
    StartConnectingDevSim(devsim, ports);
    const std::set<uint16_t> portSet(ports.begin(), ports.end());
    const int n = static_cast<int>(ports.size());
    if (!WaitConnected(ports, o.giveUpSeconds * 1000))
        Note(f.note, std::to_string(ConnectedPorts(portSet)) + " of " + std::to_string(n) + " connected");
    // Quiet: at most one clock tick in 500 ms, summed over the processes.
    const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    bool settled = false;
    double before = SampleAll(pids).cpuSeconds;
    for (int i = 0; i < 30 && !settled; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double now = SampleAll(pids).cpuSeconds;
        settled = now - before <= tick * 1.5;
        before = now;
    }
    if (!settled) Note(f.note, "never idle");
    f.idle = MeasureIdle(pids, o.idleSeconds);
    double pss = 0;
    for (pid_t pid : pids) pss += PssKiB(pid);
    f.pssMiB = pss / 1024.0;
    if (ConnectedPorts(portSet) < n) Note(f.note, "clients lost while idle");
    devsim.Stop();
    return f;
}

ServerIdleFigures DorvekServerIdle(const Setup& s, const Options& o, int n) {
    ScratchDir dir("dorbench-server-idle");
    DorvekHome dorvek(s.dorvek, dir.path());
    dorvek.Set("RunMode", "Server");
    const std::vector<uint16_t> ports = FreePorts(n);
    const std::vector<std::string> names = Names("ttyV", n);
    for (int i = 0; i < n; ++i) dorvek.Add({names[static_cast<size_t>(i)], ports[static_cast<size_t>(i)], "127.0.0.1", "Server"});
    const Launch l = TimedLaunch(dorvek, names, 60000);
    if (!l.complete) Fail("dorvek did not make " + std::to_string(n) + " server-mode links: " + dorvek.Log());
    ServerIdleFigures f = MeasureServerIdle(s, o, ports, {dorvek.child().pid()});
    f.idle.startupMs = l.ms;
    if (!dorvek.child().Running()) Fail("dorvek ended while idle: " + dorvek.Log());
    if (!f.note.empty()) std::fprintf(stderr, "dorbench: %s (log %s)\n", f.note.c_str(), dorvek.LogFile().c_str());
    StopDorvek(dorvek);
    return f;
}

ServerIdleFigures SocatServerIdle(const Setup& s, const Options& o, int n) {
    ScratchDir dir("dorbench-server-idle");
    const std::vector<uint16_t> ports = FreePorts(n);
    const std::vector<std::string> names = Names("ttyS", n);
    LinkWatch watch(dir.path(), names);
    std::vector<Child> socat(static_cast<size_t>(n));
    const auto t0 = clock_type::now();
    for (size_t i = 0; i < socat.size(); ++i)
        if (!StartSocatListen(socat[i], dir.file(names[i]), ports[i])) Fail("cannot start socat");
    if (!watch.Wait(60000)) Fail("socat did not make " + std::to_string(n) + " links");
    const double startup = Seconds(clock_type::now() - t0) * 1000;
    std::vector<pid_t> pids;
    for (Child& c : socat) pids.push_back(c.pid());
    ServerIdleFigures f = MeasureServerIdle(s, o, ports, pids);
    f.idle.startupMs = startup;
    StopAll(socat);
    return f;
}

// Idle CPU and memory with N server-mode mappings, each with one connected client.
void ServerIdlePhase(const Setup& s, const Options& o) {
    const std::string tag = " [server mode]";
    std::fprintf(stderr, "idle figures%s\n", tag.c_str());
    const int n = o.serverMappings;
    const ServerIdleFigures d = DorvekServerIdle(s, o, n);
    const ServerIdleFigures so = SocatServerIdle(s, o, n);
    const std::string mappings = std::to_string(n) + (n == 1 ? " server mapping" : " server mappings");
    const std::string m = mappings + ", 1 client each" + tag;
    const bool big = n >= 256;
    AddRow("CPU, " + m, "% core", d.idle.cpuPercent, so.idle.cpuPercent, big ? "< 0.5%" : "",
           d.note.empty() && d.idle.cpuPercent < 0.5, d.note);
    AddRow("context switches, " + m, "1/s", d.idle.wakeupsPerSec, so.idle.wakeupsPerSec);
    AddRow("resident memory, " + m, "MiB", d.idle.rssMiB, so.idle.rssMiB, big ? "< 64 MiB" : "", d.idle.rssMiB < 64);
    AddRow("PSS, " + m, "MiB", d.pssMiB, so.pssMiB);
    AddRow("threads, " + m, "", d.idle.threads, so.idle.threads);
    AddRow("start-up, " + mappings + tag, "ms", d.idle.startupMs, so.idle.startupMs);
    if (!so.note.empty()) gFootnotes.push_back("socat, " + m + ": " + so.note + ".");
}

// ---------------------------------------------------------------------------
// UDP mode: dorvek (RunMode=UDP_BC) and socat (UDP with a bound local port) exchange datagrams
// with a devsim UDP echo

// Latency through a UDP-mode port. UDP has no flow control, so no throughput run: a burst
// beyond the socket buffers is lost by design.
void UdpRelayPhase(const Setup& s, const Options& o) {
    const std::string tag = " [UDP mode]";
    std::fprintf(stderr, "relay figures%s\n", tag.c_str());
    ScratchDir dir("dorbench-udp");
    const std::vector<uint16_t> bound = FreePorts(2);  // the relays' receive ports: dorvek, socat
    DevSim devsim(s.devsim);
    if (!devsim.Start({"--udp-echo", "0:" + Loopback(bound[0]), "--udp-echo", "0:" + Loopback(bound[1])}))
        Fail("devsim did not start: " + devsim.Log());

    DorvekHome dorvek(s.dorvek, dir.path());
    dorvek.Set("RunMode", "UDP_BC");
    dorvek.Add({"ttyLAT", bound[0], "127.0.0.1", "UDP_BC", Loopback(devsim.Port(0))});
    if (!dorvek.Start(20000)) Fail("dorvek did not make its links: " + dorvek.Log());
    std::vector<Child> socat(1);
    const std::string latS = dir.file("socat-lat");
    if (!StartSocatUdp(socat[0], latS, devsim.Port(1), bound[1], dir.file("socat.log")) ||
        !WaitFor([&] { return Exists(latS); }, 10000))
        Fail("socat did not make its link");

    RelayEnds relays[2];
    OpenRelays(relays, {dorvek.Link("ttyLAT"), latS});
    MeasureRelays(o, relays, tag, {1.2, 1.5});
    CloseRelays(relays);
    StopDorvek(dorvek);
    StopAll(socat);
    devsim.Stop();
}

// Idle CPU and memory with N UDP-mode mappings, each with a receive port of its own and the
// same loopback send address, where nothing listens: idle means no datagram at all.
void UdpIdlePhase(const Setup& s, const Options& o) {
    const int n = o.udpMappings;
    const std::vector<uint16_t> ports = FreePorts(n + 1);  // receive ports (dorvek, then socat), the send port
    const uint16_t sendPort = ports.back();
    const IdleKind kind{" [UDP mode]",
                        [&](DorvekHome& d, const std::vector<std::string>& names) {
                            d.Set("RunMode", "UDP_BC");
                            for (size_t i = 0; i < names.size(); ++i)
                                d.Add({names[i], ports[i], "127.0.0.1", "UDP_BC", Loopback(sendPort)});
                        },
                        [&](Child& c, const std::string& link, size_t i) { return StartSocatUdp(c, link, sendPort, ports[i]); }};
    std::fprintf(stderr, "idle figures%s\n", kind.tag.c_str());
    IdleRows(s, o, kind, n, false);
}

// Raises the open-file soft limit to the hard limit; dorvek and devsim inherit it. A mapping
// costs dorvek a pty master, a socket and a few more; devsim a listener and an accepted socket.
void RaiseFileLimit(int mappings) {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) Fail("getrlimit: " + std::string(std::strerror(errno)));
    const rlim_t before = r.rlim_cur;
    r.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &r) != 0) Fail("setrlimit: " + std::string(std::strerror(errno)));
    auto text = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
    std::string line = "Open files of the benchmark, dorvek and devsim: soft limit " + text(r.rlim_cur) + " (was " +
                       text(before) + "), hard limit " + text(r.rlim_max) + ".";
    const rlim_t needed = static_cast<rlim_t>(mappings) * 3 + 256;
    if (mappings > 0 && r.rlim_cur != RLIM_INFINITY && r.rlim_cur < needed)
        line += " Below the ~" + std::to_string(needed) + " that " + std::to_string(mappings) +
                " mappings need: expect failed mappings.";
    std::fprintf(stderr, "%s\n", line.c_str());
    gFootnotes.push_back(line);
}

std::vector<int> IntList(const std::string& text) {
    std::vector<int> v;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) v.push_back(std::atoi(item.c_str()));
    return v;
}

void Usage() {
    std::puts(
        "Usage: dorbench [options]\n"
        "  --rounds N          alternating rounds of latency and throughput (default 5)\n"
        "  --iterations N      round trips per size, relay and round (default 2000)\n"
        "  --mib N             MiB per throughput run and direction (default 32)\n"
        "  --idle-seconds S    idle CPU window (default 10)\n"
        "  --mappings A,B      idle mapping counts (default 64,256)\n"
        "  --intf LIST         client implementations, TCPIPIntf values (default 1,0)\n"
        "  --scale             scale rows also for 2048 mappings (default 256,1024)\n"
        "  --scale-mappings L  mapping counts of the scale rows, e.g. 256,1024,2048\n"
        "  --give-up S         longest wait of a scale run for start-up, connections and\n"
        "                      shutdown before it reports what it saw (default 120)\n"
        "  --server-mappings N server-mode mappings of the server idle rows (default 256)\n"
        "  --udp-mappings N    UDP-mode mappings of the UDP idle rows (default 256)\n"
        "  --quick             tiny workload for a smoke run\n"
        "  --skip-relay | --skip-idle | --skip-scale | --skip-server | --skip-udp\n"
        "  --skip-rfc2217 | --skip-extlib\n"
        "                      --skip-relay and --skip-idle also skip the server-mode and\n"
        "                      UDP-mode rows of their kind; --skip-server skips every\n"
        "                      server-mode row, --skip-udp every UDP-mode row,\n"
        "                      --skip-rfc2217 the rows through ser2net (also skipped\n"
        "                      when ser2net is not installed), --skip-extlib the rows\n"
        "                      with the pass-through extension library");
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bool relay = true, idle = true, scale = true, server = true, udp = true, rfc2217 = true, extlib = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) Fail(a + " needs a value");
            return argv[++i];
        };
        if (a == "--rounds") o.rounds = std::max(1, std::atoi(next().c_str()));
        else if (a == "--iterations") o.iterations = std::max(1, std::atoi(next().c_str()));
        else if (a == "--mib") o.mib = std::max(1, std::atoi(next().c_str()));
        else if (a == "--idle-seconds") o.idleSeconds = std::max(0.5, std::atof(next().c_str()));
        else if (a == "--mappings") o.mappings = IntList(next());
        else if (a == "--intf") o.intfs = IntList(next());
        else if (a == "--skip-relay") relay = false;
        else if (a == "--skip-idle") idle = false;
        else if (a == "--skip-scale") scale = false;
        else if (a == "--skip-server") server = false;
        else if (a == "--skip-udp") udp = false;
        else if (a == "--skip-rfc2217") rfc2217 = false;
        else if (a == "--skip-extlib") extlib = false;
        else if (a == "--server-mappings") o.serverMappings = std::max(1, std::atoi(next().c_str()));
        else if (a == "--udp-mappings") o.udpMappings = std::max(1, std::atoi(next().c_str()));
        else if (a == "--scale") o.scale = {256, 1024, 2048};
        else if (a == "--scale-mappings") o.scale = IntList(next());
        else if (a == "--give-up") o.giveUpSeconds = std::max(1, std::atoi(next().c_str()));
        else if (a == "--quick") {
            o.rounds = 2;
            o.iterations = 50;
            o.mib = 1;
            o.idleSeconds = 0.5;
            o.mappings = {4};
            o.scale = {8};
            o.serverMappings = 1;
            o.udpMappings = 4;
            o.giveUpSeconds = 20;
        } else if (a == "--help" || a == "-h") {
            Usage();
            return 0;
        } else {
            Usage();
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    int most = scale && !o.scale.empty() ? *std::max_element(o.scale.begin(), o.scale.end()) : 0;
    if (server && idle) most = std::max(most, o.serverMappings);
    if (udp && idle) most = std::max(most, o.udpMappings);
    RaiseFileLimit(most);
    if (std::system("command -v socat >/dev/null 2>&1") != 0) Fail("socat is not installed (bash scripts/deps.sh)");
    const Setup s;
    for (const std::string& p : {s.dorvek, s.devsim})
        if (::access(p.c_str(), X_OK) != 0) Fail(p + " is missing: build the targets dorvek and devsim");
    if (rfc2217 && relay && !Ser2NetDevice::Available()) {
        std::fprintf(stderr, "dorbench: ser2net is not installed: no RFC 2217 rows (bash scripts/deps.sh)\n");
        rfc2217 = false;
    }
    for (int intf : o.intfs) {
        if (relay) RelayPhase(s, o, intf);
        if (relay && rfc2217) ComPortPhase(s, o, intf);
        if (relay && extlib) ExtLibPhase(s, o, intf);
        if (idle) IdlePhase(s, o, intf);
        if (scale && !o.scale.empty()) ScalePhase(s, o, intf);
    }
    // The client implementation (TCPIPIntf) plays no part in server mode: these rows run once.
    if (server && relay) ServerRelayPhase(s, o);
    if (server && idle) ServerIdlePhase(s, o);
    if (udp && relay) UdpRelayPhase(s, o);
    if (udp && idle) UdpIdlePhase(s, o);
    PrintTable();
    return 0;
}
