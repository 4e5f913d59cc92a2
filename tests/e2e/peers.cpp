/*
 * Starts the programs the end-to-end tests talk to, finds out when they are ready, and supplies
 * the files, ports and data they work with. Processes go through Child, which holds one pid at a
 * time and keeps the wait status once the process is reaped; DevSim, DorvekHome and Ser2NetDevice
 * build on it. Readiness is polled with WaitFor from outside signs: a ready file, port links, or a
 * listening socket. DorvekHome turns its settings into ZELK.INI before every launch, so settings
 * must be in place before Start. OpenRaw and Pattern serve the data side, giving a raw serial
 * descriptor and bytes that can be checked by position.
 */
#include "tests/e2e/peers.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fstream>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

// Handed to each child as its environment, so a setenv made before Child::Start, such as DISPLAY
// in the desktop tests, reaches the program.
extern char** environ;

namespace zelk::peers {

namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;

// Polls about once a millisecond in the calling thread, without processing Qt events. `cond` must
// therefore be cheap and must not block, as the deadline is looked at only between calls.
bool WaitFor(const std::function<bool()>& cond, int ms) {
    const auto deadline = clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        // One last look after the deadline: the condition may have come true during the sleep, or
        // while a busy machine kept this thread waiting.
        if (clock::now() >= deadline) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

ScratchDir::ScratchDir(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, so the template has to
    // be a writable string and holds the real path afterwards.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a scratch folder: " + std::string(std::strerror(errno)));
    path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    // The error code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// A file that cannot be opened reads as "", the same as an empty one, so callers can poll a file
// that is not there yet.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushed before the state is read, since a full disk may show only when the buffer is written
    // out.
    return static_cast<bool>(out.flush());
}

// lstat looks at the link itself, so a link whose target is gone still counts. DorvekHome relies
// on this to notice port links left behind.
bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------

Child::~Child() { Kill(); }

// The source gives up its pid, otherwise its destructor would kill the process that now belongs to
// the new object.
Child::Child(Child&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        Kill();
        pid_ = o.pid_;
        status_ = o.status_;
        o.pid_ = -1;
    }
    return *this;
}

// Ends a process still held from an earlier Start, then spawns the new one with stdin from
// /dev/null and both outputs in `logFile`. With `search` the program is looked up in PATH; without
// it argv[0] is taken as a path.
bool Child::Start(const std::vector<std::string>& argv, const std::string& logFile, bool search) {
    Kill();
    status_.reset();
    // A copy, because the spawn call wants writable char pointers. `raw` points into these
    // strings, so `args` must stay unchanged until the spawn returns.
    std::vector<std::string> args = argv;
    std::vector<char*> raw;
    for (std::string& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const char* out = logFile.empty() ? "/dev/null" : logFile.c_str();
    // Append mode keeps the log of earlier runs when a program is started again. The dup2 has to
    // follow this open, as it copies the descriptor opened here to stderr.
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    // Same process group as the caller: a Ctrl-C on the benchmark ends its children too.
    pid_t pid = -1;
    const int rc = search ? posix_spawnp(&pid, raw[0], &fa, nullptr, raw.data(), environ)
                          : posix_spawn(&pid, raw[0], &fa, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    pid_ = rc == 0 ? pid : -1;
    return rc == 0;
}

// Also reaps: the call that finds the process ended stores its status and drops the pid, which the
// system may then give to another process. Later signals and kills thus do nothing.
bool Child::Running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        pid_ = -1;
        return false;
    }
    return true;
}

void Child::Signal(int signo) const {
    if (pid_ > 0) ::kill(pid_, signo);
}

// On a timeout the process keeps running and the result is empty. For a process that ended earlier
// the kept status comes back at once.
std::optional<int> Child::WaitExit(int ms) {
    if (WaitFor([this] { return !Running(); }, ms)) return status_;
    return std::nullopt;
}

void Child::Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Waits without a time limit, which SIGKILL makes reasonable, so no zombie stays and the
    // status is kept.
    int st = 0;
    if (::waitpid(pid_, &st, 0) == pid_) status_ = st;
    pid_ = -1;
}

bool ExitedCleanly(const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::string DescribeStatus(const std::optional<int>& status) {
    if (!status) return "still running";
    if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
    return "status " + std::to_string(*status);
}

// ---------------------------------------------------------------------------

DevSim::DevSim(std::string binary) : binary_(std::move(binary)) {
    ready_ = dir_.file("ready");
    log_ = dir_.file("devsim.log");
}

bool DevSim::Start(const std::vector<std::string>& args, int ms) {
    // Ports and ready file of a previous run go first; an old file would end the wait below before
    // the new process has written its own.
    ports_.clear();
    ::unlink(ready_.c_str());
    std::vector<std::string> argv = {binary_, "--ready-file", ready_};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!child_.Start(argv, log_)) return false;
    // Watching the process as well ends the wait early when devsim fails at start, instead of
    // using up `ms`.
    if (!WaitFor([this] { return !child_.Running() || Exists(ready_); }, ms) || !child_.Running()) return false;
    std::istringstream in(ReadText(ready_));
    // Each line is a word and a port number. The order of the lines is the index that Port()
    // takes.
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind;
        unsigned port = 0;
        words >> kind >> port;
        ports_.push_back(static_cast<uint16_t>(port));
    }
    return !ports_.empty();
}

bool DevSim::Stop(int ms) {
    child_.Signal(SIGTERM);
    const bool ok = ExitedCleanly(child_.WaitExit(ms));
    // Does nothing after a normal exit; it ends a process that ignored SIGTERM for `ms`.
    child_.Kill();
    return ok;
}

// Tests by really connecting, so the server sees a short connection that closes without data.
bool LoopbackListening(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// Binding to port 0 lets the kernel choose, and getsockname tells the choice. The port is free
// again on return, so another process can take it before the caller does; 0 means failure.
uint16_t FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

uint16_t DevSim::Port(size_t index) const { return index < ports_.size() ? ports_[index] : 0; }

// ---------------------------------------------------------------------------

DorvekHome::DorvekHome(std::string binary, const std::string& home) : binary_(std::move(binary)), home_(home) {
    global_["RunMode"] = "Client";
    global_["VSPDir"] = "ports";
    // A desktop run searches for devices at once: never with a broadcast from a test, and
    // from a port of the system's, leaving the devices' port 6799 to the tests that play a device.
    global_["ScanDevAddr"] = "127.0.0.1";
    global_["ScanDevPort"] = "0";
}

bool DorvekHome::WriteIni() const {
    std::ostringstream ini;
    ini << "[GlobalSet]\n";
    for (const auto& [k, v] : global_) ini << k << '=' << v << '\n';
    ini << "\n[VSP]\n";
    for (const Mapping& m : mappings_) {
        ini << m.name << '=' << m.address << ':' << m.port;
        if (!m.sendTo.empty()) ini << ';' << m.sendTo;
        ini << ";Active;" << m.mode << '\n';
    }
    // Follows the mappings directly, so text without a section header of its own lands in [VSP].
    ini << extra_;
    std::error_code ec;
    fs::create_directories(PortDir(), ec);
    return !ec && WriteText(home_ + "/ZELK.INI", ini.str());
}

bool DorvekHome::Launch() {
    if (windowed_) return WriteIni() && child_.Start({binary_, "--home", home_}, LogFile());
    if (service_) return WriteIni() && child_.Start({binary_, "--service", "--home", home_}, LogFile());
    return WriteIni() && child_.Start({binary_, "--headless", "--home", home_}, LogFile());
}

// Ready means every mapping has its link and the process is still alive. Without mappings the link
// test holds at once, so this returns right after the spawn and a test must wait for something
// else, such as the window.
bool DorvekHome::Start(int ms) {
    if (!Launch()) return false;
    return WaitFor([this] { return !child_.Running() || AllLinksExist(); }, ms) && child_.Running();
}

bool DorvekHome::AllLinksExist() const {
    for (const Mapping& m : mappings_)
        if (!Exists(Link(m.name))) return false;
    return true;
}

bool DorvekHome::AnyLinkExists() const {
    for (const Mapping& m : mappings_)
        if (Exists(Link(m.name))) return true;
    return false;
}

// Only asks with SIGTERM and never kills, so an empty result tells the test that the program did
// not stop in time.
std::optional<int> DorvekHome::Stop(int ms) {
    child_.Signal(SIGTERM);
    return child_.WaitExit(ms);
}

namespace {

// socat between a raw pty at `link` and the network address `far`.
bool StartSocatPty(Child& c, const std::string& link, const std::string& far, const std::string& logFile) {
    return c.Start({"socat", "PTY,link=" + link + ",raw,echo=0", far}, logFile, true);
}

}  // namespace

bool StartSocat(Child& c, const std::string& link, uint16_t port, const std::string& logFile) {
    return StartSocatPty(c, link, "TCP:127.0.0.1:" + std::to_string(port), logFile);
}

bool StartSocatListen(Child& c, const std::string& link, uint16_t port, const std::string& logFile) {
    return StartSocatPty(c, link, "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", logFile);
}

bool StartSocatUdp(Child& c, const std::string& link, uint16_t port, uint16_t bindPort, const std::string& logFile) {
    // The fixed local port gives the other side a known address to send its datagrams to.
    return StartSocatPty(c, link, "UDP:127.0.0.1:" + std::to_string(port) + ",bind=127.0.0.1:" + std::to_string(bindPort),
                         logFile);
}

bool Ser2NetDevice::Available() {
    return std::system("command -v ser2net >/dev/null 2>&1 && command -v socat >/dev/null 2>&1") == 0;
}

// Makes two linked pseudo-terminals, `dev_` for ser2net and `far_` for the test, then puts ser2net
// on a loopback port. `ms` applies to each wait, so the call can take up to four times as long.
bool Ser2NetDevice::Start(const std::string& dir, bool telnet, int ms) {
    const std::string tag = telnet ? "rfc2217" : "raw";
    dev_ = dir + "/" + tag + "-dev";
    far_ = dir + "/" + tag + "-far";
    log_ = dir + "/ser2net-" + tag + ".log";
    if (!pair_.Start({"socat", "PTY,link=" + dev_ + ",raw,echo=0", "PTY,link=" + far_ + ",raw,echo=0"}, log_, true) ||
        !WaitFor([&] { return Exists(dev_) && Exists(far_); }, ms))
        return false;
    // The port was free a moment ago; another program may take it first: try a few.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const uint16_t p = FreeLoopbackPort();
        const std::string accepter = std::string("  accepter: ") + (telnet ? "telnet(rfc2217),tcp" : "tcp") +
                                     ",127.0.0.1," + std::to_string(p);
        if (!server_.Start({"ser2net", "-n", "-u", "-P", dir + "/ser2net-" + tag + ".pid", "-Y", "connection: &dev", "-Y",
                            accepter, "-Y", "  connector: serialdev," + dev_ + ",9600n81,local"},
                           log_, true))
            return false;
        if (WaitFor([&] { return LoopbackListening(p); }, ms)) {
            port_ = p;
            return true;
        }
        server_.Kill();
    }
    return false;
}

std::string SelfDir() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}

namespace {

speed_t SpeedConstant(int baud) {
    switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    // B0 stands for an unsupported speed; OpenRaw refuses it, since setting B0 on a line means
    // hanging up.
    default: return B0;
    }
}

}  // namespace

int OpenRaw(const std::string& path, int baud, bool nonBlocking) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0));
    if (fd < 0) return -1;
    termios t{};
    const speed_t speed = SpeedConstant(baud);
    if (speed == B0 || ::tcgetattr(fd, &t) != 0) {
        ::close(fd);
        return -1;
    }
    ::cfmakeraw(&t);
    // CLOCAL ignores the modem lines and CREAD enables receiving. With VMIN 1 and VTIME 0 a
    // blocking read waits for at least one byte.
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Each byte depends only on `seed` and its absolute position, so pieces made separately join up:
// start 6 with n 4 takes bytes 6 and 7 of word 0, then bytes 0 and 1 of word 1.
std::string Pattern(uint64_t seed, uint64_t start, size_t n) {
    std::string s(n, '\0');
    uint64_t word = 0;
    // No position divided by 8 reaches this value, so the first byte always computes its word,
    // even when `start` is in the middle of one.
    uint64_t wordIndex = UINT64_MAX;
    for (size_t k = 0; k < n; ++k) {
        const uint64_t i = start + k;
        if (i / 8 != wordIndex) {
            wordIndex = i / 8;
            // splitmix64 of (seed, position): a lost or repeated block shows as a mismatch.
            uint64_t z = wordIndex * 0x9E3779B97F4A7C15ull + (seed << 1 | 1) * 0xD1B54A32D192ED03ull;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            word = z ^ (z >> 31);
        }
        s[k] = static_cast<char>(word >> ((i % 8) * 8));
    }
    return s;
}

}  // namespace zelk::peers
