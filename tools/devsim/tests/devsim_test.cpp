// Runs the real devsim binary and talks to it over loopback TCP and UDP and its pseudo-terminal
// links.

#include "testing/testsupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using zelk::testing::ReadFile;
using zelk::testing::TempDir;
using zelk::testing::TimeScale;
using zelk::testing::WaitUntil;

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kBlock = 64 * 1024;

// Position-dependent bytes: a lost, repeated or reordered block shows as a mismatch. Every
// byte value occurs, so a pty that is not raw would corrupt it.
std::string Pattern(uint64_t start, size_t n, uint64_t seed) {
    std::string s(n, '\0');
    for (size_t k = 0; k < n; ++k) {
        const uint64_t i = start + k;
        uint64_t x = (i / 8 + seed + 1) * 0x9E3779B97F4A7C15ull;
        x ^= x >> 29;
        s[k] = static_cast<char>(x >> ((i % 8) * 8));
    }
    return s;
}

// Index of the first difference, for a readable failure instead of megabytes of dump.
size_t FirstDifference(const std::string& a, const std::string& b) {
    return static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void close() { if (fd_ >= 0) ::close(fd_); fd_ = -1; }
    void reset(int fd) { close(); fd_ = fd; }
private:
    int fd_;
};

// A non-blocking connection, or -1.
int Connect(uint16_t port, const char* address = "127.0.0.1", int bufferSize = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bufferSize > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

int OpenPty(const std::string& link) { return ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }

// The test's own server on 127.0.0.1, where the simulator connects out to. `bufferSize`
// shrinks the buffers of the connections it accepts. Made with `listening` false it only
// holds its port: connects there are refused, and no other program can take the port, until
// listen().
class Listener {
public:
    explicit Listener(int bufferSize = 0, bool listening = true)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        if (bufferSize > 0) {
            ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
            ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
              ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0 && (!listening || listen());
        port_ = ntohs(sa.sin_port);
    }
    bool listen() { return ::listen(fd_.get(), SOMAXCONN) == 0; }
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

    // The next connection (non-blocking), or -1 when none came before the deadline.
    int accept(int ms = 5000) {
        int fd = -1;
        WaitUntil([&] {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            return fd >= 0;
        }, ms);
        return fd;
    }

private:
    Fd fd_;
    bool ok_ = false;
    uint16_t port_ = 0;
};

// Ends a connection with an orderly close, or with a reset when `reset`.
void EndConnection(Fd& fd, bool reset) {
    if (reset) {
        const linger lin{1, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
    }
    fd.close();
}

// One descriptor's part in a transfer: it sends `out` and collects `want` bytes into `in`.
struct Flow {
    int fd;
    std::string out;
    size_t want = 0;
    size_t sent = 0;
    std::string in = {};
};

// Moves every flow on at once until all have sent everything and received what they want.
// False at the deadline or when a descriptor ends early.
bool Pump(const std::vector<Flow*>& flows, int ms = 10000) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(static_cast<int>(ms * TimeScale()));
    std::vector<char> buf(kBlock);
    for (;;) {
        std::vector<pollfd> polls;
        bool done = true;
        for (Flow* f : flows) {
            short events = 0;
            if (f->sent < f->out.size()) events |= POLLOUT;
            if (f->in.size() < f->want) events |= POLLIN;
            if (events) done = false;
            polls.push_back({f->fd, events, 0});
        }
        if (done) return true;
        if (clock::now() >= deadline) return false;
        if (::poll(polls.data(), polls.size(), 50) < 0 && errno != EINTR) return false;
        for (size_t i = 0; i < flows.size(); ++i) {
            Flow& f = *flows[i];
            if ((polls[i].revents & POLLOUT) && f.sent < f.out.size()) {
                const ssize_t n = ::write(f.fd, f.out.data() + f.sent, std::min(kBlock, f.out.size() - f.sent));
                if (n > 0) f.sent += static_cast<size_t>(n);
            }
            if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) && f.in.size() < f.want) {
                const ssize_t n = ::read(f.fd, buf.data(), std::min(kBlock, f.want - f.in.size()));
                if (n > 0) f.in.append(buf.data(), static_cast<size_t>(n));
                else if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
            }
        }
    }
}

// Writes the pattern from position 0 until the other side stops taking it (no room for a
// while) or `cap` bytes went. Returns how many bytes went.
size_t WriteUntilStalled(int fd, uint64_t seed, size_t cap) {
    size_t sent = 0;
    std::string block;
    while (sent < cap) {
        block = Pattern(sent, std::min(kBlock, cap - sent), seed);
        const ssize_t n = ::write(fd, block.data(), block.size());
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (errno != EAGAIN) return sent;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(300 * TimeScale())) == 0) return sent;
    }
    return sent;
}

// The devsim process, started with a ready file and its stderr in a log file; killed if a
// test leaves it running.
class DevSim {
public:
    explicit DevSim(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"devsim", "--ready-file", readyFile_};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, ZELK_RUNTIME_DIR "/devsim", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~DevSim() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    std::string path(const std::string& name) const { return dir_.str() + "/" + name; }
    std::string log() const { return ReadFile(QString::fromStdString(logFile_)); }

    // Waits until the ports are listening; false when the process ended or never got there.
    bool waitReady() {
        WaitUntil([this] { return exited() || !ReadFile(QString::fromStdString(readyFile_)).empty(); });
        std::istringstream in(ReadFile(QString::fromStdString(readyFile_)));
        for (std::string line; std::getline(in, line);) ready_.push_back(line);
        return !exited() && !ready_.empty();
    }
    // The port of the index-th service in the ready file ("echo PORT" / "bridge PORT LINK").
    uint16_t port(size_t index) const {
        std::istringstream line(index < ready_.size() ? ready_[index] : std::string());
        std::string kind;
        unsigned port = 0;
        line >> kind >> port;
        return static_cast<uint16_t>(port);
    }
    size_t countLog(const std::string& text) const {
        const std::string all = log();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    bool waitLog(const std::string& text, size_t times = 1) {
        return WaitUntil([&] { return countLog(text) >= times; });
    }

    void signal(int signo) { ::kill(pid_, signo); }
    bool exited() {
        if (pid_ <= 0) return true;
        if (::waitpid(pid_, &status_, WNOHANG) != pid_) return false;
        pid_ = -1;
        return true;
    }
    int status() const { return status_; }
    const std::vector<std::string>& readyLines() const { return ready_; }
    // The most memory the process has held, from /proc.
    size_t peakKiB() const {
        std::istringstream in(ReadFile(QString::fromStdString("/proc/" + std::to_string(pid_) + "/status")));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
        return 0;
    }
    bool readyFileExists() const { return ::access(readyFile_.c_str(), F_OK) == 0; }

private:
    TempDir dir_;
    std::string readyFile_ = dir_.str() + "/ready";
    std::string logFile_ = dir_.str() + "/log";
    pid_t pid_ = -1;
    int status_ = -1;
    std::vector<std::string> ready_;
};

class DevSimTest : public ::testing::Test {
protected:
    // A write to a socket the simulator has closed must fail here, not end the test binary.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(DevSimTest, EchoesDataOfEverySizeAndCountsIt) {
    DevSim sim({"--echo", "0"});
    ASSERT_TRUE(sim.waitReady()) << sim.log();
    Fd client(Connect(sim.port(0)));
    ASSERT_GE(client.get(), 0);

    size_t total = 0;
    for (size_t size : {size_t{1}, size_t{4095}, size_t{65537}, kMiB}) {
        SCOPED_TRACE(size);
        Flow f{client.get(), Pattern(0, size, size)};
        f.want = size;
        ASSERT_TRUE(Pump({&f})) << f.in.size() << " of " << size << " bytes came back";
        EXPECT_EQ(FirstDifference(f.in, f.out), size);
        total += size;
    }
    client.close();
    const std::string count = std::to_string(total);
    EXPECT_TRUE(sim.waitLog("closed (end of stream): received " + count + ", sent " + count)) << sim.log();
}

TEST_F(DevSimTest, KeepsTwoClientsOfOnePortApart) {
    DevSim sim({"--bind", "127.0.0.2", "--echo", "0"});
    ASSERT_TRUE(sim.waitReady()) << sim.log();
    Fd stray(Connect(sim.port(0), "127.0.0.1"));
    EXPECT_EQ(stray.get(), -1) << "listening beyond the --bind address";
    Fd a(Connect(sim.port(0), "127.0.0.2"));
    Fd b(Connect(sim.port(0), "127.0.0.2"));
    ASSERT_GE(a.get(), 0);
    ASSERT_GE(b.get(), 0);

    Flow fa{a.get(), Pattern(0, 512 * 1024, 1)};
    Flow fb{b.get(), Pattern(0, 512 * 1024, 2)};
    fa.want = fa.out.size();
    fb.want = fb.out.size();
    ASSERT_TRUE(Pump({&fa, &fb})) << fa.in.size() << " and " << fb.in.size() << " bytes came back";
    EXPECT_EQ(FirstDifference(fa.in, fa.out), fa.out.size());
    EXPECT_EQ(FirstDifference(fb.in, fb.out), fb.out.size());
}

TEST_F(DevSimTest, BridgesClientsAndThePtyBothWays) {
    TempDir dir;
    const std::string link = dir.str() + "/ttySIM0";
    DevSim sim({"--bridge", "0:" + link});
    ASSERT_TRUE(sim.waitReady()) << sim.log();
    char target[256] = {};
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;

    Fd pty(OpenPty(link));
    ASSERT_GE(pty.get(), 0) << std::strerror(errno);
    Fd a(Connect(sim.port(0)));
    Fd b(Connect(sim.port(0)));
    ASSERT_GE(a.get(), 0);
    ASSERT_GE(b.get(), 0);
    // What the pty side writes goes only to the clients connected at that time.
    ASSERT_TRUE(sim.waitLog("connected (2 now)")) << sim.log();

    // Both directions at once: the pty side talks to both clients while one of them talks back.
    Flow fromPty{pty.get(), Pattern(0, 256 * 1024, 3)};
    Flow fa{a.get(), Pattern(0, 300 * 1024, 4)};
    Flow fb{b.get(), ""};
    fromPty.want = fa.out.size();
    fa.want = fb.want = fromPty.out.size();
    ASSERT_TRUE(Pump({&fromPty, &fa, &fb})) << fromPty.in.size() << ", " << fa.in.size() << ", " << fb.in.size();
    EXPECT_EQ(FirstDifference(fromPty.in, fa.out), fa.out.size());
    EXPECT_EQ(FirstDifference(fa.in, fromPty.out), fromPty.out.size());
    EXPECT_EQ(FirstDifference(fb.in, fromPty.out), fromPty.out.size());

    // The other client reaches the pty side as well.
    Flow toPty{pty.get(), ""};
    Flow fromB{b.get(), Pattern(0, 1000, 5)};
    toPty.want = fromB.out.size();
    ASSERT_TRUE(Pump({&toPty, &fromB}));
    EXPECT_EQ(toPty.in, fromB.out);
}

// A reader that stops reading must make the simulator stop reading the writer (its writes
// stall after a bounded amount), and once it reads again every byte arrives in order.
// "Client" is the TCP peer: a client of a listening service, or the test's server that an
// outgoing service connected to.
TEST_F(DevSimTest, LosesNothingWhileAReaderStalls) {
    enum class Writer { Client, Pty };
    enum class Reader { SameClient, Pty, Client };
    struct Case {
        const char* name;
        Writer writer;
        Reader reader;
        bool connectOut;
    };
    const Case cases[] = {
        {"echo to a client that does not read", Writer::Client, Reader::SameClient, false},
        {"client to a pty side that does not read", Writer::Client, Reader::Pty, false},
        {"pty side to a client that does not read", Writer::Pty, Reader::Client, false},
        {"outgoing echo to a server that does not read", Writer::Client, Reader::SameClient, true},
        {"server to an outgoing bridge's pty side that does not read", Writer::Client, Reader::Pty, true},
        {"outgoing bridge's pty side to a server that does not read", Writer::Pty, Reader::Client, true},
    };
    // Far beyond what kernel buffers and the simulator's own buffers can hold together.
    constexpr size_t kCap = 64 * kMiB;
    constexpr int kSmallSocketBuffer = 64 * 1024;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string link = dir.str() + "/ttySIM1";
        Listener echoServer(kSmallSocketBuffer);
        Listener bridgeServer(kSmallSocketBuffer);
        ASSERT_TRUE(echoServer.ok() && bridgeServer.ok());
        DevSim sim(c.connectOut ? std::vector<std::string>{"--connect-echo", echoServer.target(), "--connect-bridge",
                                                           bridgeServer.target() + ":" + link}
                                : std::vector<std::string>{"--echo", "0", "--bridge", "0:" + link});
        ASSERT_TRUE(sim.waitReady()) << sim.log();
        const bool toEcho = c.reader == Reader::SameClient;
        Fd client(c.connectOut ? (toEcho ? echoServer : bridgeServer).accept()
                               : Connect(sim.port(toEcho ? 0 : 1), "127.0.0.1", kSmallSocketBuffer));
        Fd pty(OpenPty(link));
        ASSERT_GE(client.get(), 0) << sim.log();
        ASSERT_GE(pty.get(), 0);
        // Both outgoing services connect; a listening pair has only the one client.
        ASSERT_TRUE(sim.waitLog("connected (1 now)", c.connectOut ? 2 : 1)) << sim.log();
        const int writer = c.writer == Writer::Client ? client.get() : pty.get();
        const int reader = c.reader == Reader::Pty ? pty.get() : client.get();

        const size_t stalledAt = WriteUntilStalled(writer, 7, kCap);
        ASSERT_LT(stalledAt, kCap) << "the writer never had to wait";
        // What the simulator held of it stays far below what was written.
        const size_t peakKiB = sim.peakKiB();
        ASSERT_GT(peakKiB, 0u) << "no memory figure for the simulator";
        EXPECT_LT(peakKiB * 1024, kCap / 2) << "stalled after " << stalledAt;

        // Reading resumes; the writer goes on with one more MiB.
        const std::string expected = Pattern(0, stalledAt + kMiB, 7);
        Flow out{writer, expected.substr(stalledAt)};
        Flow in{reader, ""};
        in.want = expected.size();
        if (writer == reader) {
            out.want = expected.size();
            ASSERT_TRUE(Pump({&out}, 30000)) << out.in.size() << " of " << expected.size();
            in.in = std::move(out.in);
        } else {
            ASSERT_TRUE(Pump({&out, &in}, 30000)) << in.in.size() << " of " << expected.size();
        }
        EXPECT_EQ(FirstDifference(in.in, expected), expected.size()) << "stalled after " << stalledAt;
    }
}

// Sends `size` pattern bytes on `fd` and checks that exactly they come back.
void ExpectEchoed(int fd, size_t size, uint64_t seed) {
    Flow f{fd, Pattern(0, size, seed)};
    f.want = size;
    ASSERT_TRUE(Pump({&f})) << f.in.size() << " of " << size << " bytes came back";
    EXPECT_EQ(FirstDifference(f.in, f.out), size);
}

// The outgoing echo device echoes on the server's connection, and after the server ends that
// connection (either way) it connects again by itself and echoes again.
TEST_F(DevSimTest, ConnectsOutAndReconnectsWhenTheServerEndsTheConnection) {
    Listener server;
    ASSERT_TRUE(server.ok());
    const std::string target = "localhost:" + std::to_string(server.port());
    DevSim sim({"--retry-ms", "20", "--connect-echo", target});
    ASSERT_TRUE(sim.waitReady()) << sim.log();
    EXPECT_EQ(sim.readyLines(), std::vector<std::string>{"connect-echo " + target});

    struct Ending {
        const char* name;
        bool reset;
        std::string logged;
    };
    const Ending endings[] = {
        {"server closes", false, "closed (end of stream): received 1048576, sent 1048576 bytes"},
        {"server resets", true, std::string("closed (") + std::strerror(ECONNRESET) + ")"},
    };
    size_t round = 0;
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.name);
        Fd conn(server.accept());
        ASSERT_GE(conn.get(), 0) << sim.log();
        ExpectEchoed(conn.get(), kMiB, round++);
        EndConnection(conn, e.reset);
        EXPECT_TRUE(sim.waitLog(e.logged)) << sim.log();
        ASSERT_TRUE(sim.waitLog("connection ended; reconnecting in 20 ms", round)) << sim.log();
    }
    Fd conn(server.accept());
    ASSERT_GE(conn.get(), 0) << sim.log();
    ExpectEchoed(conn.get(), kMiB, round);
}

TEST_F(DevSimTest, KeepsConnectingOutUntilTheServerListens) {
    Listener server(0, false);
    ASSERT_TRUE(server.ok());
    DevSim sim({"--retry-ms", "20", "--connect-echo", server.target()});
    ASSERT_TRUE(sim.waitReady()) << sim.log();
    ASSERT_TRUE(sim.waitLog("connect failed (" + std::string(std::strerror(ECONNREFUSED)) + "), attempt 2;"))
        << sim.log();

    ASSERT_TRUE(server.listen());
    Fd conn(server.accept());
    ASSERT_GE(conn.get(), 0) << sim.log();
    ExpectEchoed(conn.get(), 64 * 1024, 9);
    EXPECT_TRUE(sim.waitLog("connect succeeded after ")) << sim.log();
}

TEST_F(DevSimTest, OutgoingBridgeRelaysBothWaysAndKeepsPtyDataForTheNextConnection) {
    TempDir dir;
    const std::string link = dir.str() + "/ttySIM5";
    Listener server;
    ASSERT_TRUE(server.ok());
    DevSim sim({"--connect-bridge", server.target() + ":" + link});
    ASSERT_TRUE(sim.waitReady()) << sim.log();
    EXPECT_EQ(sim.readyLines(), std::vector<std::string>{"connect-bridge " + server.target() + " " + link});
    Fd pty(OpenPty(link));
    ASSERT_GE(pty.get(), 0) << std::strerror(errno);
    Fd conn(server.accept());
    ASSERT_GE(conn.get(), 0) << sim.log();

    Flow fromPty{pty.get(), Pattern(0, 256 * 1024, 11)};
    Flow fromServer{conn.get(), Pattern(0, 300 * 1024, 12)};
    fromPty.want = fromServer.out.size();
    fromServer.want = fromPty.out.size();
    ASSERT_TRUE(Pump({&fromPty, &fromServer})) << fromPty.in.size() << ", " << fromServer.in.size();
    EXPECT_EQ(FirstDifference(fromPty.in, fromServer.out), fromServer.out.size());
    EXPECT_EQ(FirstDifference(fromServer.in, fromPty.out), fromPty.out.size());

    // Written while the device has no connection: it waits in the pty, not in a dead socket.
    EndConnection(conn, false);
    ASSERT_TRUE(sim.waitLog("connection ended; reconnecting in 500 ms")) << sim.log();
    Flow meanwhile{pty.get(), Pattern(0, 8192, 13)};
    ASSERT_TRUE(Pump({&meanwhile}));
    conn.reset(server.accept());
    ASSERT_GE(conn.get(), 0) << sim.log();
    Flow next{conn.get(), ""};
    next.want = meanwhile.out.size();
    ASSERT_TRUE(Pump({&next})) << next.in.size() << " of " << next.want;
    EXPECT_EQ(next.in, meanwhile.out);
}

// Many outgoing services share the one loop of one process, each with its own connection.
TEST_F(DevSimTest, RunsManyOutgoingServicesInOneProcess) {
    constexpr size_t kServices = 64;
    Listener server;
    ASSERT_TRUE(server.ok());
    std::vector<std::string> args;
    for (size_t i = 0; i < kServices; ++i) args.insert(args.end(), {"--connect-echo", server.target()});
    DevSim sim(args);
    ASSERT_TRUE(sim.waitReady()) << sim.log();
    EXPECT_EQ(sim.readyLines(), std::vector<std::string>(kServices, "connect-echo " + server.target()));

    std::vector<std::unique_ptr<Fd>> conns;
    std::vector<Flow> flows;
    for (size_t i = 0; i < kServices; ++i) {
        conns.push_back(std::make_unique<Fd>(server.accept()));
        ASSERT_GE(conns.back()->get(), 0) << "connection " << i << "\n" << sim.log();
        flows.push_back(Flow{conns.back()->get(), Pattern(0, 16 * 1024, 100 + i)});
        flows.back().want = flows.back().out.size();
    }
    std::vector<Flow*> all;
    for (Flow& f : flows) all.push_back(&f);
    ASSERT_TRUE(Pump(all));
    for (const Flow& f : flows) EXPECT_EQ(f.in, f.out);
}

TEST_F(DevSimTest, StopsCleanlyOnTermAndInt) {
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(::strsignal(signo));
        TempDir dir;
        const std::string link = dir.str() + "/ttySIM2";
        const std::string retryingLink = dir.str() + "/ttySIM4";
        // The outgoing bridge's server never listens: the signal finds it between two attempts.
        Listener neverListens(0, false);
        ASSERT_TRUE(neverListens.ok());
        DevSim sim({"--echo", "0", "--bridge", "0:" + link, "--retry-ms", "20", "--connect-bridge",
                    neverListens.target() + ":" + retryingLink});
        ASSERT_TRUE(sim.waitReady()) << sim.log();
        Fd client(Connect(sim.port(0)));
        ASSERT_GE(client.get(), 0);
        Flow f{client.get(), Pattern(0, 1000, 8)};
        f.want = f.out.size();
        ASSERT_TRUE(Pump({&f}));
        ASSERT_TRUE(sim.waitLog("attempt 2;")) << sim.log();

        sim.signal(signo);
        ASSERT_TRUE(WaitUntil([&] { return sim.exited(); })) << sim.log();
        EXPECT_TRUE(WIFEXITED(sim.status()) && WEXITSTATUS(sim.status()) == 0) << "status " << sim.status();
        struct stat st {};
        EXPECT_NE(::lstat(link.c_str(), &st), 0) << "link left behind";
        EXPECT_NE(::lstat(retryingLink.c_str(), &st), 0) << "link of the outgoing bridge left behind";
        EXPECT_FALSE(sim.readyFileExists());
        char byte;
        EXPECT_EQ(::read(client.get(), &byte, 1), 0) << "client connection not closed";
        EXPECT_NE(sim.log().find("totals: 1 connections, received 1000, sent 1000 bytes"), std::string::npos)
            << sim.log();
    }
}

TEST_F(DevSimTest, NeverReplacesAFileItDidNotMake) {
    TempDir dir;
    const QString file = dir.file("ttySIM3");
    zelk::testing::WriteFile(file, "keep me");
    DevSim sim({"--bridge", "0:" + file.toStdString()});
    EXPECT_FALSE(sim.waitReady());
    EXPECT_TRUE(WIFEXITED(sim.status()) && WEXITSTATUS(sim.status()) != 0) << "status " << sim.status();
    EXPECT_EQ(ReadFile(file), "keep me");
}

// A UDP socket of the test's on 127.0.0.1, port chosen by the system, with room for bursts.
class UdpPeer {
public:
    UdpPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        const int bytes = static_cast<int>(4 * kMiB);
        if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
            ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        sockaddr_in sa = Address(0);
        socklen_t len = sizeof sa;
        ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
              ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0;
        port_ = ntohs(sa.sin_port);
    }
    bool ok() const { return ok_; }
    int fd() const { return fd_.get(); }
    uint16_t port() const { return port_; }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

    bool sendTo(uint16_t port, const std::string& data) {
        const sockaddr_in sa = Address(port);
        return ::sendto(fd_.get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) ==
               static_cast<ssize_t>(data.size());
    }
    // The next datagram, or nothing when none came within `ms`.
    std::optional<std::string> receive(int ms = 5000) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(ms * TimeScale())) <= 0) return std::nullopt;
        std::string d(kBlock, '\0');
        const ssize_t n = ::recv(fd_.get(), d.data(), d.size(), 0);
        if (n < 0) return std::nullopt;
        d.resize(static_cast<size_t>(n));
        return d;
    }

private:
    static sockaddr_in Address(uint16_t port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        return sa;
    }
    Fd fd_;
    bool ok_ = false;
    uint16_t port_ = 0;
};

// Receives datagrams at `peer` until they hold `want` bytes, while `writer` (if any) writes its
// bytes. False at the deadline or when a read or write fails.
bool CollectDatagrams(UdpPeer& peer, size_t want, std::vector<std::string>& got, Flow* writer = nullptr,
                      int ms = 10000) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(static_cast<int>(ms * TimeScale()));
    size_t bytes = 0;
    for (const std::string& d : got) bytes += d.size();
    std::vector<char> buf(kBlock);
    while (bytes < want || (writer && writer->sent < writer->out.size())) {
        if (clock::now() >= deadline) return false;
        pollfd p[2] = {{peer.fd(), POLLIN, 0}, {writer ? writer->fd : -1, POLLOUT, 0}};
        if (!writer || writer->sent == writer->out.size()) p[1].fd = -1;
        if (::poll(p, 2, 50) < 0 && errno != EINTR) return false;
        if (p[1].revents & POLLOUT) {
            const ssize_t n = ::write(writer->fd, writer->out.data() + writer->sent,
                                      std::min(kBlock, writer->out.size() - writer->sent));
            if (n > 0) writer->sent += static_cast<size_t>(n);
            else if (errno != EAGAIN && errno != EINTR) return false;
        }
        if (p[0].revents & POLLIN) {
            const ssize_t n = ::recv(peer.fd(), buf.data(), buf.size(), 0);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            if (n >= 0) {
                got.emplace_back(buf.data(), static_cast<size_t>(n));
                bytes += static_cast<size_t>(n);
            }
        }
    }
    return true;
}

std::string Concatenated(const std::vector<std::string>& parts) {
    std::string all;
    for (const std::string& p : parts) all += p;
    return all;
}

// Both UDP devices, with a fixed destination and with DPORT 0 (answer to the sender).
struct UdpCase {
    const char* name;
    bool answerSender;
};
const UdpCase kUdpCases[] = {{"to the configured destination", false}, {"to the sender (DPORT 0)", true}};

// Two senders interleave datagrams of sizes from one byte to the largest a UDP packet holds;
// each comes out whole and in order, at the destination or back at its own sender.
TEST_F(DevSimTest, UdpEchoSendsEveryDatagramOnWholeAndInOrder) {
    const std::vector<std::pair<size_t, size_t>> sends = {  // sender, size
        {0, 1}, {0, 60000}, {1, 1000}, {0, 65507}, {1, 1}, {0, 16384}, {1, 60000}, {0, 2}};
    for (const UdpCase& c : kUdpCases) {
        SCOPED_TRACE(c.name);
        UdpPeer senders[2];
        UdpPeer destination;
        ASSERT_TRUE(senders[0].ok() && senders[1].ok() && destination.ok());
        const std::string target = c.answerSender ? "localhost:0" : destination.target();
        DevSim sim({"--udp-echo", "0:" + target});
        ASSERT_TRUE(sim.waitReady()) << sim.log();
        ASSERT_NE(sim.port(0), 0);
        EXPECT_EQ(sim.readyLines(), std::vector<std::string>{"udp-echo " + std::to_string(sim.port(0)) + " " + target});

        std::vector<std::string> expected[3];  // at senders[0], senders[1], destination
        size_t total = 0;
        for (size_t i = 0; i < sends.size(); ++i) {
            const auto [from, size] = sends[i];
            const std::string d = Pattern(i * 100000, size, 40 + i);
            ASSERT_TRUE(senders[from].sendTo(sim.port(0), d));
            expected[c.answerSender ? from : 2].push_back(d);
            total += size;
        }
        UdpPeer* receivers[3] = {&senders[0], &senders[1], &destination};
        for (size_t r = 0; r < 3; ++r) {
            for (size_t k = 0; k < expected[r].size(); ++k) {
                const std::optional<std::string> got = receivers[r]->receive();
                ASSERT_TRUE(got) << "receiver " << r << ", datagram " << k << "\n" << sim.log();
                EXPECT_EQ(got->size(), expected[r][k].size()) << "receiver " << r << ", datagram " << k;
                EXPECT_EQ(FirstDifference(*got, expected[r][k]), expected[r][k].size());
            }
        }
        // Everything due has arrived; a stray copy would have come by now too.
        for (UdpPeer* r : receivers) EXPECT_FALSE(r->receive(50)) << "a datagram too many";

        sim.signal(SIGTERM);
        ASSERT_TRUE(WaitUntil([&] { return sim.exited(); })) << sim.log();
        const std::string count = std::to_string(sends.size()) + " datagrams, " + std::to_string(total) + " bytes";
        EXPECT_EQ(sim.countLog("totals: received " + count + "; sent " + count), 1u) << sim.log();
        for (const UdpPeer& s : senders) EXPECT_EQ(sim.countLog("first datagram from " + s.target()), 1u) << sim.log();
    }
}

// Datagrams' bytes come out on the pty; what is written there comes back as datagrams of at
// most 16384 bytes, nothing lost. With DPORT 0, pty data written before any datagram arrived
// waits and then goes to the first sender.
TEST_F(DevSimTest, UdpBridgeCarriesDatagramsToThePtyAndPtyWritesBackAsDatagrams) {
    constexpr size_t kFromPty = 100000;
    constexpr size_t kWaiting = 8192;  // well within what a pty holds unread
    const size_t toPtySizes[] = {1000, 60000, 5, 65507};
    for (const UdpCase& c : kUdpCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string link = dir.str() + "/ttyUDP0";
        UdpPeer peer;
        UdpPeer destination;
        ASSERT_TRUE(peer.ok() && destination.ok());
        const std::string target = c.answerSender ? "127.0.0.1:0" : destination.target();
        DevSim sim({"--udp-bridge", "0:" + target + ":" + link});
        ASSERT_TRUE(sim.waitReady()) << sim.log();
        EXPECT_EQ(sim.readyLines(),
                  std::vector<std::string>{"udp-bridge " + std::to_string(sim.port(0)) + " " + target + " " + link});
        Fd pty(OpenPty(link));
        ASSERT_GE(pty.get(), 0) << std::strerror(errno);
        UdpPeer& receiver = c.answerSender ? peer : destination;

        std::vector<std::string> fromPty;
        std::string ptyWritten;
        if (c.answerSender) {
            // Nobody to send to yet: this stays in the pty.
            Flow early{pty.get(), Pattern(0, kWaiting, 50)};
            ASSERT_TRUE(Pump({&early}));
            ptyWritten = early.out;
        }

        std::string toPty;
        for (size_t size : toPtySizes) {
            const std::string d = Pattern(toPty.size(), size, 51);
            ASSERT_TRUE(peer.sendTo(sim.port(0), d));
            toPty += d;
        }
        Flow ptyIn{pty.get(), ""};
        ptyIn.want = toPty.size();
        ASSERT_TRUE(Pump({&ptyIn})) << ptyIn.in.size() << " of " << toPty.size() << "\n" << sim.log();
        EXPECT_EQ(FirstDifference(ptyIn.in, toPty), toPty.size());

        Flow ptyOut{pty.get(), Pattern(ptyWritten.size(), kFromPty, 50)};
        ptyWritten += ptyOut.out;
        ASSERT_TRUE(CollectDatagrams(receiver, ptyWritten.size(), fromPty, &ptyOut))
            << Concatenated(fromPty).size() << " of " << ptyWritten.size() << "\n" << sim.log();
        EXPECT_EQ(FirstDifference(Concatenated(fromPty), ptyWritten), ptyWritten.size());
        EXPECT_GT(fromPty.size(), 1u) << "more than 16384 bytes in one datagram";
        for (const std::string& d : fromPty) EXPECT_LE(d.size(), 16384u);
        EXPECT_FALSE((c.answerSender ? destination : peer).receive(50)) << "a datagram to the wrong peer";

        sim.signal(SIGTERM);
        ASSERT_TRUE(WaitUntil([&] { return sim.exited(); })) << sim.log();
        EXPECT_EQ(sim.countLog("totals: received " + std::to_string(std::size(toPtySizes)) + " datagrams, " +
                               std::to_string(toPty.size()) + " bytes; sent " + std::to_string(fromPty.size()) +
                               " datagrams, " + std::to_string(ptyWritten.size()) + " bytes; pty read " +
                               std::to_string(ptyWritten.size()) + ", written " + std::to_string(toPty.size())),
                  1u)
            << sim.log();
        struct stat st {};
        EXPECT_NE(::lstat(link.c_str(), &st), 0) << "link left behind";
    }
}

// A wrong UDP argument ends the simulator with exit code 2 before it opens anything: the
// correct service given first is not started either, and no link appears.
TEST_F(DevSimTest, RefusesUdpTargetsOutsideLoopbackAndWrongUdpArguments) {
    TempDir dir;
    const std::string link = dir.str() + "/ttyUDP1";
    struct Case {
        std::string option;
        std::string value;
        std::string message;
    };
    const std::string outside = "is not a 127.x.x.x address";
    const Case cases[] = {
        {"--udp-echo", "0:192.0.2.1:9", outside},
        {"--udp-echo", "0:10.1.2.3:0", outside},
        {"--udp-echo", "0:0.0.0.0:7", outside},
        {"--udp-bridge", "0:192.0.2.1:9:" + link, outside},
        {"--udp-bridge", "127.0.0.1:0:198.51.100.7:0:" + link, outside},
        {"--udp-bridge", "0:127.0.0.1:9", "no link path"},
        {"--udp-echo", "0:127.0.0.1", "expected HOST:PORT"},
        {"--udp-echo", "0:127.0.0.1:65536", "not a port from 0 to 65535"},
        {"--udp-echo", "0:127.0.0.1:9:extra", "unexpected \"extra\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option + " " + c.value);
        DevSim sim({"--udp-echo", "0:127.0.0.1:0", c.option, c.value});
        EXPECT_FALSE(sim.waitReady());
        EXPECT_TRUE(WIFEXITED(sim.status()) && WEXITSTATUS(sim.status()) == 2) << "status " << sim.status();
        EXPECT_EQ(sim.countLog(c.message), 1u) << sim.log();
        EXPECT_EQ(sim.countLog("bound"), 0u) << sim.log();
        struct stat st {};
        EXPECT_NE(::lstat(link.c_str(), &st), 0) << "link made";
    }
}

// A UDP port that cannot be opened ends the simulator with exit code 1 and leaves nothing.
TEST_F(DevSimTest, UdpPortThatCannotBeOpenedEndsWithExitCode1) {
    TempDir dir;
    const std::string link = dir.str() + "/ttyUDP2";
    UdpPeer taken;
    ASSERT_TRUE(taken.ok());
    const std::string port = std::to_string(taken.port());
    // A port the system handed out and took back: free, so the device's own check must refuse it.
    uint16_t freePort = 0;
    {
        UdpPeer released;
        ASSERT_TRUE(released.ok());
        freePort = released.port();
    }
    const std::string free = std::to_string(freePort);
    const std::string inUse = std::strerror(EADDRINUSE);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--udp-echo", port + ":127.0.0.1:9"}, inUse},
        {{"--echo", "0", "--udp-bridge", "127.0.0.1:" + port + ":127.0.0.1:0:" + link}, inUse},
        {{"--udp-echo", free + ":localhost:" + free}, "would send to itself"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        DevSim sim(c.args);
        EXPECT_FALSE(sim.waitReady());
        EXPECT_TRUE(WIFEXITED(sim.status()) && WEXITSTATUS(sim.status()) == 1) << "status " << sim.status();
        EXPECT_EQ(sim.countLog("cannot start"), 1u) << sim.log();
        EXPECT_EQ(sim.countLog(c.message), 1u) << sim.log();
        struct stat st {};
        EXPECT_NE(::lstat(link.c_str(), &st), 0) << "link left behind";
    }
}

}  // namespace
