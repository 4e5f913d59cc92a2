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
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <iterator>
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
        std::vector<std::string> all = {"devsim", "--ready-file", readyFile_, "--record", recordFile_};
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
    const std::string& recordFile() const { return recordFile_; }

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
    std::string recordFile_ = dir_.str() + "/record";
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


// ---- Line-settings services: command port, sync datagrams, in-band headers ----

// The lines of the record file that start with `prefix`.
std::vector<std::string> RecordLines(const std::string& file, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(QString::fromStdString(file)));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
}

// Waits until the record file holds `count` lines starting with `prefix`; returns them all.
std::vector<std::string> WaitRecord(const std::string& file, const std::string& prefix, size_t count) {
    WaitUntil([&] { return RecordLines(file, prefix).size() >= count; });
    return RecordLines(file, prefix);
}

// The record lines of one port ("KIND PORT ...").
std::vector<std::string> PortRecords(const std::string& file, const std::string& port) {
    std::vector<std::string> mine;
    for (const std::string& l : RecordLines(file, "")) {
        std::istringstream words(l);
        std::string kind, p;
        words >> kind >> p;
        if (p == port) mine.push_back(l);
    }
    return mine;
}

bool HasRecord(const std::string& file, const std::string& line) {
    const std::vector<std::string> all = RecordLines(file, line);
    return std::find(all.begin(), all.end(), line) != all.end();
}

// What arrives at fd within `ms`, up to and including the first `text`; `ended` tells whether
// the peer closed (or reset) the connection.
struct Received {
    std::string data;
    bool ended = false;
};
Received ReadUntil(int fd, const std::string& text, int ms) {
    Received r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(ms * TimeScale()));
    while (r.data.find(text) == std::string::npos && !r.ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) r.data.append(buf, static_cast<size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR)) r.ended = true;
    }
    return r;
}
Received ReadLine(int fd, int ms) { return ReadUntil(fd, "\n", ms); }

bool WriteAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::write(fd, data.data() + sent, data.size() - sent);
        if (n > 0) sent += static_cast<size_t>(n);
        else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(5000 * TimeScale())) <= 0) return false;
        } else return false;
    }
    return true;
}

const std::string kSyncCommand = "0;10;5000;6;0;3;0;\r\n\r\n";

struct ReplyCase {
    const char* mode;    // --cmd-reply
    const char* reply;   // what the client gets back after the command
    bool closes;         // the device closes right after the command
    int atLeastMs;       // the reply comes no earlier
};
const ReplyCase kReplyCases[] = {
    {"ok", "0;10;1;0;\r\n", false, 0},
    {"none", "", false, 0},
    {"late:400", "0;10;1;0;\r\n", false, 400},
    {"text:0;11;x", "0;11;x\r\n", false, 0},
    {"close", "", true, 0},
};

// Each reply mode on a port of its own: the command line is recorded exactly, with the empty
// line after it, and the answer (or silence, or the close) is what the mode says.
TEST_F(DevSimTest, CommandPortRecordsTheLineAndAnswersAsItsReplyModeSays) {
    std::vector<std::string> args;
    for (const ReplyCase& c : kReplyCases) args.insert(args.end(), {"--cmd-reply", c.mode, "--cmd-port", "0"});
    DevSim sim(args);
    ASSERT_TRUE(sim.waitReady()) << sim.log();
    const std::string& record = sim.recordFile();
    for (size_t i = 0; i < std::size(kReplyCases); ++i) {
        const ReplyCase& c = kReplyCases[i];
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(sim.readyLines()[i], "cmd-port " + std::to_string(sim.port(i)));
        const std::string port = std::to_string(sim.port(i));
        Fd fd(Connect(sim.port(i)));
        ASSERT_GE(fd.get(), 0);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(WriteAll(fd.get(), kSyncCommand));
        // Silence is only waited for briefly; an answer may take its time.
        const Received got = ReadLine(fd.get(), *c.reply || c.closes ? 5000 : 300);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(got.data, c.reply);
        EXPECT_EQ(got.ended, c.closes);
        EXPECT_GE(took.count(), c.atLeastMs);
        const std::vector<std::string> expected =
            c.closes ? std::vector<std::string>{"cmd-connect " + port, "cmd " + port + " 0;10;5000;6;0;3;0;",
                                                "cmd-close " + port + " closed after the command"}
                     : std::vector<std::string>{"cmd-connect " + port, "cmd " + port + " 0;10;5000;6;0;3;0;",
                                                "cmd-blank " + port};
        WaitUntil([&] { return PortRecords(record, port).size() >= expected.size(); });
        EXPECT_EQ(PortRecords(record, port), expected);
        if (!c.closes) {
            fd.close();
            EXPECT_TRUE(WaitUntil([&] { return HasRecord(record, "cmd-close " + port + " end of stream"); }));
        }
    }
}

// An "ok" answer repeats the id and code of the line; a byte that is not printable is recorded
// escaped; a line of 4095 bytes and its LF is still a line, 4096 bytes without LF end the
// connection.
TEST_F(DevSimTest, CommandPortEchoesIdAndCodeAndClosesOnAnOverlongLine) {
    DevSim sim({"--cmd-port", "0"});
    ASSERT_TRUE(sim.waitReady()) << sim.log();
    const std::string& record = sim.recordFile();
    const std::string port = std::to_string(sim.port(0));
    Fd fd(Connect(sim.port(0)));
    ASSERT_GE(fd.get(), 0);

    ASSERT_TRUE(WriteAll(fd.get(), "7;3;1;2;\r\n"));
    EXPECT_EQ(ReadLine(fd.get(), 5000).data, "7;3;1;0;\r\n");
    ASSERT_TRUE(WriteAll(fd.get(), "a\tb\\c\n"));
    EXPECT_EQ(ReadLine(fd.get(), 5000).data, "a\tb\\c;;1;0;\r\n");
    EXPECT_TRUE(WaitUntil([&] { return HasRecord(record, "cmd " + port + " a\\x09b\\\\c"); }));

    const std::string longest(4095, 'B');
    ASSERT_TRUE(WriteAll(fd.get(), longest + "\n"));
    EXPECT_EQ(ReadLine(fd.get(), 5000).data, std::string(16, 'B') + ";;1;0;\r\n");
    EXPECT_TRUE(WaitUntil([&] { return HasRecord(record, "cmd " + port + " " + longest); }));

    ASSERT_TRUE(WriteAll(fd.get(), std::string(4096, 'A')));
    const Received after = ReadLine(fd.get(), 5000);
    EXPECT_TRUE(after.ended);
    EXPECT_EQ(after.data, "");
    EXPECT_TRUE(WaitUntil([&] { return HasRecord(record, "cmd-overlong " + port); }));
    EXPECT_TRUE(HasRecord(record, "cmd-close " + port + " line too long"));
}

std::string Hex(const std::string& bytes) {
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02X", c);
        out += two;
    }
    return out;
}

std::string Le32(uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// The example datagram of a 9600 8N1 port is decoded; anything that is not exactly such a
// datagram is shown as hex. The port only listens: nothing comes back.
TEST_F(DevSimTest, UdpSyncDecodesTheSettingsDatagramAndFlagsAnyOther) {
    const std::string good = std::string("\x69\xB6\x01\x00\x0A", 5) + Le32(5000) + std::string("\x06\x00\x03\x00\x00\x00", 6);
    std::string padded = good;
    padded[14] = 1;
    std::string otherMagic = good;
    otherMagic[0] = 0x6A;
    const std::pair<std::string, std::string> cases[] = {
        {good, "magic=112233 code=10 port=5000 bps=6 parity=0 data=3 stop=0"},
        {good.substr(0, 14), "bad 14 bytes 69B601000A881300000600030000"},
        {good + std::string(1, '\0'), "bad 16 bytes 69B601000A8813000006000300000000"},
        {otherMagic, "bad 15 bytes 6AB601000A88130000060003000000"},
        {padded, "bad 15 bytes 69B601000A88130000060003000001"},
        {std::string(), "bad 0 bytes"},
    };
    DevSim sim({"--udp-sync", "0"});
    ASSERT_TRUE(sim.waitReady()) << sim.log();
    const std::string& record = sim.recordFile();
    const std::string port = std::to_string(sim.port(0));
    EXPECT_EQ(sim.readyLines()[0], "udp-sync " + port);
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    std::vector<std::string> expected;
    for (const auto& [datagram, text] : cases) {
        ASSERT_TRUE(peer.sendTo(sim.port(0), datagram));
        expected.push_back("udp-sync " + port + " " + text);
    }
    EXPECT_EQ(WaitRecord(record, "udp-sync", expected.size()), expected);
    EXPECT_FALSE(peer.receive(200).has_value());
}

std::string RichHeader(uint32_t len, uint8_t bps = 6, uint8_t parity = 0, uint8_t data = 3, uint8_t stop = 0) {
    return std::string(9, '\0') + std::string{static_cast<char>(bps), static_cast<char>(parity),
                                             static_cast<char>(data), static_cast<char>(stop)} +
           std::string(2, '\0') + Le32(len);
}

struct RichCase {
    const char* name;
    std::string stream;                // what the client sends
    bool byteByByte;                   // in one write per byte
    std::string payload;               // what comes back
    std::vector<std::string> headers;  // recorded, after "rich PORT "
};

// Frames whole, header-only, several in one write and split byte by byte: only the payloads
// come back, and every header is recorded once.
TEST_F(DevSimTest, RichEchoPassesOnlyPayloadsAndRecordsEveryHeader) {
    const std::string ten = "0123456789";
    const std::string frames = RichHeader(10) + ten + RichHeader(0, 7, 2, 2, 1) + RichHeader(3, 12, 1, 3, 2) + "abc";
    const std::vector<std::string> framesRecorded = {"bps=6 parity=0 data=3 stop=0 len=10", "bps=7 parity=2 data=2 stop=1 len=0",
                                                     "bps=12 parity=1 data=3 stop=2 len=3"};
    const RichCase cases[] = {
        {"one block", RichHeader(10) + ten, false, ten, {"bps=6 parity=0 data=3 stop=0 len=10"}},
        {"header only", RichHeader(0), false, "", {"bps=6 parity=0 data=3 stop=0 len=0"}},
        {"several in one write", frames, false, ten + "abc", framesRecorded},
        {"byte by byte", frames, true, ten + "abc", framesRecorded},
    };
    DevSim sim({"--rich-echo", "0"});
    ASSERT_TRUE(sim.waitReady()) << sim.log();
    const std::string& record = sim.recordFile();
    const std::string port = std::to_string(sim.port(0));
    EXPECT_EQ(sim.readyLines()[0], "rich-echo " + port);
    std::vector<std::string> expected;
    for (const RichCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fd fd(Connect(sim.port(0)));
        ASSERT_GE(fd.get(), 0);
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (c.byteByByte) {
            for (char ch : c.stream) {
                ASSERT_TRUE(WriteAll(fd.get(), std::string(1, ch)));
                ::poll(nullptr, 0, 2);  // let each byte be a read of its own
            }
        } else {
            ASSERT_TRUE(WriteAll(fd.get(), c.stream));
        }
        for (const std::string& h : c.headers) expected.push_back("rich " + port + " " + h);
        EXPECT_EQ(WaitRecord(record, "rich", expected.size()), expected);
        Flow back{fd.get(), "", c.payload.size()};
        EXPECT_TRUE(Pump({&back}));
        EXPECT_EQ(back.in, c.payload);
        const Received more = ReadLine(fd.get(), 100);
        EXPECT_EQ(more.data, "") << "nothing more";
        EXPECT_FALSE(more.ended);
    }
}

// A header that cannot be one (Head, reserved bytes, DataLen beyond 1 MiB) is recorded as bad
// and ends the connection; the payload before it still went through.
TEST_F(DevSimTest, RichEchoClosesOnABadHeader) {
    std::string badHead = RichHeader(1);
    badHead[0] = 1;
    std::string badFirstReserved = RichHeader(1);
    badFirstReserved[4] = 1;
    std::string badSecondReserved = RichHeader(1);
    badSecondReserved[14] = 1;
    const std::string cases[] = {badHead, badFirstReserved, badSecondReserved, RichHeader(1024 * 1024 + 1)};
    DevSim sim({"--rich-echo", "0"});
    ASSERT_TRUE(sim.waitReady()) << sim.log();
    const std::string& record = sim.recordFile();
    const std::string port = std::to_string(sim.port(0));
    size_t records = 0;
    for (const std::string& bad : cases) {
        SCOPED_TRACE(records);
        Fd fd(Connect(sim.port(0)));
        ASSERT_GE(fd.get(), 0);
        ASSERT_TRUE(WriteAll(fd.get(), RichHeader(2) + "ok" + bad + "x"));
        Received got = ReadLine(fd.get(), 5000);
        EXPECT_EQ(got.data, "ok");
        if (!got.ended) got = ReadLine(fd.get(), 5000);
        EXPECT_TRUE(got.ended);
        records += 2;
        const std::vector<std::string> lines = WaitRecord(record, "rich", records);
        ASSERT_EQ(lines.size(), records);
        EXPECT_EQ(lines[records - 2], "rich " + port + " bps=6 parity=0 data=3 stop=0 len=2");
        EXPECT_EQ(lines[records - 1], "rich " + port + " bad header " + Hex(bad));
    }
}

// The bridge variant: only the payload reaches the pty, and what the pty side writes reaches
// the client unchanged, without a header.
TEST_F(DevSimTest, RichBridgeWritesOnlyPayloadsToThePty) {
    TempDir dir;
    const std::string link = dir.str() + "/tty";
    DevSim sim({"--rich-bridge", "0:" + link});
    ASSERT_TRUE(sim.waitReady()) << sim.log();
    const std::string& record = sim.recordFile();
    const std::string port = std::to_string(sim.port(0));
    EXPECT_EQ(sim.readyLines()[0], "rich-bridge " + port + " " + link);
    Fd pty(OpenPty(link));
    ASSERT_GE(pty.get(), 0);
    Fd fd(Connect(sim.port(0)));
    ASSERT_GE(fd.get(), 0);
    ASSERT_TRUE(WriteAll(fd.get(), RichHeader(0) + RichHeader(5) + "hello"));
    Flow toPty{pty.get(), "", 5};
    EXPECT_TRUE(Pump({&toPty}));
    EXPECT_EQ(toPty.in, "hello");
    const std::string answer = RichHeader(4) + "back";  // bytes that look like a header stay bytes
    Flow fromPty{pty.get(), answer};
    Flow toClient{fd.get(), "", answer.size()};
    EXPECT_TRUE(Pump({&fromPty, &toClient}));
    EXPECT_EQ(toClient.in, answer);
    EXPECT_EQ(WaitRecord(record, "rich", 2),
              (std::vector<std::string>{"rich " + port + " bps=6 parity=0 data=3 stop=0 len=0",
                                        "rich " + port + " bps=6 parity=0 data=3 stop=0 len=5"}));
}

}  // namespace

// ---- Telnet console ----

// The console negotiates, greets, asks for the terminal type, refuses a wrong password and an
// overlong line, runs a one-shot sequence, and records all of it but the password.
TEST_F(DevSimTest, TelnetConsoleLogsInRunsCommandsAndNeverRecordsThePassword) {
    DevSim sim({"--telnet", "0"});
    ASSERT_TRUE(sim.waitReady()) << sim.log();
    ASSERT_EQ(sim.readyLines()[0], "telnet " + std::to_string(sim.port(0)));
    const std::string& record = sim.recordFile();
    const std::string port = std::to_string(sim.port(0));
    Fd fd(Connect(sim.port(0)));
    ASSERT_GE(fd.get(), 0);
    const std::string iac("\xff");
    EXPECT_EQ(ReadUntil(fd.get(), "\r\n", 5000).data,
              iac + "\xfb\x01" + iac + "\xfb\x03" + iac + "\xfd\x18" + "devsim Telnet console (press a to log in)\r\n");

    ASSERT_TRUE(WriteAll(fd.get(), iac + "\xfb\x18"));  // WILL TTYPE: asked for it
    EXPECT_EQ(ReadUntil(fd.get(), iac + "\xf0", 5000).data, iac + "\xfa\x18\x01" + iac + "\xf0");
    ASSERT_TRUE(WriteAll(fd.get(), iac + "\xfa\x18" + std::string(1, '\0') + "vt100" + iac + "\xf0"));
    EXPECT_TRUE(WaitUntil([&] { return HasRecord(record, "telnet-ttype " + port + " vt100"); }));

    ASSERT_TRUE(WriteAll(fd.get(), "zabad\r\n"));  // bytes before "a" are ignored
    EXPECT_EQ(ReadUntil(fd.get(), "wrong password\r\n", 5000).data, "\r\nPassword: \r\nwrong password\r\n");
    ASSERT_TRUE(WriteAll(fd.get(), "aqupel\n" + std::string(300, 'L') + "\nv\nx"));
    const std::string session = ReadUntil(fd.get(), "bye\r\n", 5000).data;
    EXPECT_NE(session.find("logged in\r\n> "), std::string::npos) << session;
    EXPECT_NE(session.find("line too long\r\n"), std::string::npos) << session;
    EXPECT_NE(session.find("v\r\nstatus ok: 1 Telnet client(s) connected\r\n> x\r\nbye\r\n"), std::string::npos) << session;

    fd.close();
    EXPECT_TRUE(WaitUntil([&] { return HasRecord(record, "telnet-close " + port + " end of stream"); }));
    const std::vector<std::string> expected = {"telnet-connect " + port, "telnet-ttype " + port + " vt100",
                                               "telnet-login " + port + " refused", "telnet-login " + port + " ok",
                                               "telnet-cmd " + port + " v", "telnet-logout " + port,
                                               "telnet-close " + port + " end of stream"};
    EXPECT_EQ(PortRecords(record, port), expected);
    EXPECT_EQ(ReadFile(QString::fromStdString(record)).find("qupel"), std::string::npos);
}

// The discovery port answers a search with each device's reply (as often as it repeats) to
// the searcher, and records configure commands by their fields, the password only by length.
TEST_F(DevSimTest, DiscoveryAnswersSearchesAndRecordsConfigureCommands) {
    DevSim sim({"--disc-device", "name=TWICE,mac=02-00-00-00-00-0B,ip=127.0.0.9,mode=4,ports=-2,addr=5001|127.0.0.7,num=7|8,repeat=2",
                "--disc-device", "name=ONCE", "--discovery", "0"});
    ASSERT_TRUE(sim.waitReady()) << sim.log();
    const std::string port = std::to_string(sim.port(0));
    EXPECT_EQ(sim.readyLines()[0], "discovery " + port);
    UdpPeer peer;
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.sendTo(sim.port(0), std::string(344, '\0')));
    std::vector<std::string> replies;
    for (int i = 0; i < 3; ++i) {
        auto r = peer.receive();
        ASSERT_TRUE(r) << i;
        replies.push_back(*r);
    }
    EXPECT_FALSE(peer.receive(200).has_value()) << "three replies in all";
    EXPECT_EQ(replies[0], replies[1]);
    const std::string& twice = replies[0];
    ASSERT_EQ(twice.size(), 344u);
    EXPECT_EQ(twice[4], 2);
    EXPECT_EQ(twice.substr(6, 12), std::string("TWICE\0\0\0\0\0\0\0", 12));
    EXPECT_EQ(twice.substr(18, 6), std::string("\x02\0\0\0\0\x0B", 6));
    EXPECT_EQ(twice.substr(24, 4), std::string("\x7F\0\0\x09", 4));
    EXPECT_EQ(twice.substr(40, 8), Le32(4) + Le32(uint32_t(-2)));
    EXPECT_EQ(twice.substr(88, 12), Le32(5001) + std::string("\x7F\0\0\x07\x7F\0\0\x09", 8)) << "unset: the device's IP";
    EXPECT_EQ(twice.substr(216, 12), Le32(7) + Le32(8) + Le32(4003));
    EXPECT_EQ(replies[2].substr(6, 5), std::string("ONCE\0", 5));

    std::string config(344, '\0');
    config[4] = 3;
    config.replace(6, 6, "NEW\\ID");
    config.replace(18, 6, std::string("\x02\0\0\0\0\x0B", 6));
    config.replace(24, 12, std::string("\x0A\0\0\x07\xFF\xFF\xFF\0\0\0\0\0", 12));
    config.replace(76, 5, "hush!");
    std::string otherType(344, '\0');
    otherType[4] = 2;
    for (const std::string& d : {config, otherType, std::string(343, '\0')}) ASSERT_TRUE(peer.sendTo(sim.port(0), d));
    const std::vector<std::string> records = WaitRecord(sim.recordFile(), "disc", 4);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0], "disc " + port + " search from " + peer.target());
    EXPECT_EQ(records[1], "disc " + port +
                              " config mac=02-00-00-00-00-0B ip=10.0.0.7 mask=255.255.255.0 gateway=0.0.0.0 "
                              "host=NEW\\\\ID password-bytes=5");
    EXPECT_EQ(records[2], "disc " + port + " bad 344 bytes type=2");
    EXPECT_EQ(records[3], "disc " + port + " bad 343 bytes");
    EXPECT_EQ(ReadFile(QString::fromStdString(sim.recordFile())).find("hush"), std::string::npos);

    DevSim wrong({"--disc-device", "mac=02-00", "--discovery", "0"});
    EXPECT_TRUE(WaitUntil([&] { return wrong.exited(); }));
    EXPECT_EQ(WEXITSTATUS(wrong.status()), 2);
}
