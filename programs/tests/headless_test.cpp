// Runs the real dorvek binary without windows against loopback echo servers and talks to its
// virtual ports as a serial application does.
#include "core/inistore.h"
#include "testing/testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using zelk::IniStore;
using zelk::testing::TempDir;
using zelk::testing::TimeScale;
using zelk::testing::WaitUntil;
using zelk::testing::WriteFile;

namespace {

// Starts dorvek with --headless on a temporary home whose mappings lead to echo servers inside the
// test process, then opens the port links like a serial application and compares what comes back.
// Bytes travel from the application through the link and dorvek to an echo server, and return the
// same way. The count of accepted connections tells a test that the ports are up, so it is awaited
// before links are opened or signals sent. After the stop the tests check the exit code, the
// messages, the vanished links and the mappings kept in ZELK.INI. Two further tests run dorvek
// under a lowered open-file limit.
const QString kDorvek = QStringLiteral(ZELK_RUNTIME_DIR "/dorvek");

// TCP echo servers on 127.0.0.1, each on a port of its own chosen by the system.
class EchoServers {
public:
    // Binding to port 0 lets the system choose a free port, which getsockname then reads back into
    // the same address. The thread starts last, when the listeners and their port numbers are
    // complete.
    explicit EchoServers(int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = 0;
            socklen_t len = sizeof a;
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
                getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
                throw std::runtime_error("cannot listen on 127.0.0.1");
            listeners_.push_back(fd);
            ports_.push_back(ntohs(a.sin_port));
        }
        thread_ = std::thread([this] { Run(); });
    }
    // The thread must be joined before the descriptors are closed, or it could poll numbers that
    // are already closed or reused. It notices `stop_` within about 50 ms, the longest wait of its
    // polls.
    ~EchoServers() {
        stop_ = true;
        thread_.join();
        for (int fd : listeners_) close(fd);
        for (int fd : clients_) close(fd);
    }
    int Port(int i) const { return ports_[static_cast<size_t>(i)]; }
    // Counts connections since construction and never goes down, so a second run on the same
    // servers brings it from 3 to 6. Open() gives the connections alive now.
    int Accepted() const { return accepted_; }
    int Open() {
        std::lock_guard lock(mu_);
        return static_cast<int>(clients_.size());
    }

private:
    // Each round builds the poll list anew, listeners first and then clients, so the index alone
    // tells which kind an entry is: with three listeners, 0 to 2 are listeners and 3 onwards are
    // clients. This thread alone changes `clients_` while it runs; the lock is there for Open().
    void Run() {
        while (!stop_) {
            std::vector<pollfd> fds;
            {
                // Held just for the copying, so Open() does not have to wait out the poll.
                std::lock_guard lock(mu_);
                for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
                for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
            }
            // A timeout and an error both lead back to the check of `stop_`.
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                if (i < listeners_.size()) {
                    const int c = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0) continue;
                    std::lock_guard lock(mu_);
                    // The new client is not in this round's `fds`; it is first polled in the next
                    // round.
                    clients_.push_back(c);
                    ++accepted_;
                    continue;
                }
                char buf[4096];
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                // 0 means the peer closed, a negative value an error. Closing and erasing happen
                // under one lock, so Open() never counts a closed connection. The accepts of this
                // round are already done, so none of them can have been given the number freed
                // here.
                if (n <= 0) {
                    std::lock_guard lock(mu_);
                    close(fds[i].fd);
                    std::erase(clients_, fds[i].fd);
                    continue;
                }
                for (ssize_t off = 0; off < n && !stop_;) {
                    // MSG_NOSIGNAL keeps a vanished peer from killing the test process with
                    // SIGPIPE. MSG_DONTWAIT keeps a full send buffer from blocking the thread: it
                    // waits at most 50 ms for room and then looks at `stop_` again, so the
                    // destructor's join cannot hang here.
                    const ssize_t w =
                        send(fds[i].fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (w > 0) {
                        off += w;
                    } else if (w < 0 && errno == EAGAIN) {
                        pollfd out{fds[i].fd, POLLOUT, 0};
                        poll(&out, 1, 50);
                    } else {
                        break;
                    }
                }
            }
        }
    }

    // `listeners_` and `ports_` stay as the constructor left them until the thread has ended, so
    // Port() needs no lock; `clients_` changes while running and is guarded by `mu_`.
    std::vector<int> listeners_, clients_, ports_;
    std::mutex mu_;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A serial application: opens the port raw, writes, reads with a deadline.
class SerialApp {
public:
    // O_NOCTTY keeps the port from becoming the test's controlling terminal. If the open fails,
    // `fd_` stays negative and ok() is false; callers check that before any transfer.
    explicit SerialApp(const QString& path) {
        fd_ = open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return;
        termios t{};
        tcgetattr(fd_, &t);
        // Raw mode turns off echo, line buffering and the translation of control characters, which
        // would otherwise alter the binary test data.
        cfmakeraw(&t);
        cfsetspeed(&t, B115200);
        tcsetattr(fd_, TCSANOW, &t);
    }
    ~SerialApp() { Close(); }
    bool ok() const { return fd_ >= 0; }
    // May be called more than once: `fd_` becomes -1, so the destructor does not close the number
    // again.
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // A write may take just part of the data, so the loop goes on from `off` until everything is
    // handed over. The writes block while the port accepts no more.
    bool WriteAll(const std::string& data) {
        for (size_t off = 0; off < data.size();) {
            const ssize_t n = write(fd_, data.data() + off, data.size() - off);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until `count` bytes came or the deadline passed.
    std::string Read(size_t count, int ms) {
        // Timeout, hang-up and read error all end in a short result, so callers compare the size
        // first. The result can also be longer than `count`, since a read takes whatever is there
        // up to 4096 bytes; surplus bytes therefore make a comparison fail.
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(ms * TimeScale()));
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            if (p.revents & (POLLHUP | POLLERR)) break;
            char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // True when the port is gone from under the application (hang-up).
    bool HungUp(int ms) {
        // A hang-up may show as a failed poll, as POLLHUP or POLLERR, or as a read that yields
        // nothing. Bytes still waiting are thrown away one per attempt, so nothing useful can be
        // read from the port afterwards.
        return WaitUntil([&] {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 0) < 0) return true;
            if (p.revents & (POLLHUP | POLLERR)) return true;
            if (p.revents & POLLIN) {
                char c;
                return read(fd_, &c, 1) <= 0;
            }
            return false;
        }, ms);
    }

private:
    int fd_ = -1;
};

// Byte i is (i * 7 + port) mod 256: for port 1 the data starts 1, 8, 15, and byte 37 wraps from
// 260 to 4. Every byte value occurs in a long block, control characters included, and two ports
// differ at each position, so data mixed up between ports is noticed.
std::string Pattern(int port, size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(port)) & 0xff);
    return s;
}

const std::string kForeignLines = "ttyS=0.0.0.0:7001;Active;Server\n"   // another run mode
                                  "=127.0.0.1:7002;Active;Client\n"      // no name
                                  "ttyT0=127.0.0.1:7003;Active;Client\n";  // a name already used

// The lines of `text` that contain `part`.
QStringList LinesWith(const std::string& text, const QString& part) {
    QStringList out;
    for (const QString& line : QString::fromStdString(text).split('\n'))
        if (line.contains(part)) out << line;
    return out;
}

// The parameter is written to ZELK.INI as TCPIPIntf, so each test runs once with 0 and once with
// 1. Every test gets a home, three echo servers and a process of its own.
class Headless : public ::testing::TestWithParam<int> {
protected:
    void StartDorvek(const std::string& extraGlobal = "") {
        QDir().mkpath(home.file("ports"));
        std::string ini = "[GlobalSet]\nRunMode=Client\nVSPDir=ports\nStart_restvsp=1\nNetworktimeout=2000\n"
                          "TCPIPIntf=" + std::to_string(GetParam()) + "\n" + extraGlobal + "[VSP]\n";
        for (int i = 0; i < 3; ++i)
            ini += "ttyT" + std::to_string(i) + "=127.0.0.1:" + std::to_string(echo.Port(i)) + ";Active;Client\n";
        ini += "ttyBad=127.0.0.1:0;Active;Client\n";
        // Parses, but is no plain port name: its port is refused, the others run.
        ini += "../escape=127.0.0.1:" + std::to_string(echo.Port(0)) + ";Active;Client\n";
        // Lines a user wrote that make no port here: told at start, kept by every save.
        ini += kForeignLines;
        WriteFile(home.file("ZELK.INI"), ini);
        proc.setProcessChannelMode(QProcess::SeparateChannels);
        proc.start(kDorvek, {"--headless", "--home", home.path()});
        ASSERT_TRUE(proc.waitForStarted());
    }
    QString Link(int i) const { return home.file(QString("ports/ttyT%1").arg(i)); }
    // Reading takes the output away from QProcess, so it is collected in `stderr_`; every call
    // returns all that was said so far.
    std::string Stderr() { return (stderr_ += proc.readAllStandardError()).toStdString(); }

    // Ends a run that a failed assertion left behind.
    void TearDown() override {
        if (proc.state() != QProcess::NotRunning) {
            proc.kill();
            proc.waitForFinished(5000);
        }
    }

    TempDir home;
    EchoServers echo{3};
    QProcess proc;
    QByteArray stderr_;
};

TEST_P(Headless, RelaysThreePortsAndReleasesEverythingOnSigterm) {
    StartDorvek();
    // Exactly three: ttyBad has no usable target, and ../escape is refused although it points at a
    // live echo server.
    ASSERT_TRUE(WaitUntil([&] { return echo.Accepted() == 3; }, 15000)) << Stderr();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(QFileInfo(Link(i)).isSymLink()) << i;
    EXPECT_FALSE(QFileInfo::exists(home.file("ports/ttyBad")));
    // Joined to the port folder, the name would land directly in the home. exists() follows links
    // and is false for a dangling one, hence the second check.
    EXPECT_FALSE(QFileInfo::exists(home.file("escape")) || QFileInfo(home.file("escape")).isSymLink());

    std::vector<std::unique_ptr<SerialApp>> apps;
    for (int i = 0; i < 3; ++i) {
        apps.push_back(std::make_unique<SerialApp>(Link(i)));
        ASSERT_TRUE(apps.back()->ok()) << i;
    }
    // All three at once, larger than one transfer buffer, so blocks are split and rejoined.
    const size_t size = 20000;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(apps[i]->WriteAll(Pattern(i, size)));
    for (int i = 0; i < 3; ++i) {
        const std::string back = apps[i]->Read(size, 10000);
        ASSERT_EQ(back.size(), size) << "port " << i << "\n" << Stderr();
        EXPECT_TRUE(back == Pattern(i, size)) << "port " << i << ": bytes changed on the way";
    }

    // One application keeps its port open across the stop: the refusal is reported and the
    // program still ends, releasing everything.
    apps[0]->Close();
    // ttyT1 stays open on purpose, which is why an error line naming it is expected further down.
    apps[2]->Close();
    proc.terminate();
    ASSERT_TRUE(proc.waitForFinished(int(15000 * TimeScale()))) << Stderr();
    EXPECT_EQ(proc.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(proc.exitCode(), 0) << Stderr();
    EXPECT_TRUE(apps[1]->HungUp(5000));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(QFileInfo(Link(i)).exists() || QFileInfo(Link(i)).isSymLink()) << i;
    EXPECT_TRUE(WaitUntil([&] { return echo.Open() == 0; }, 5000)) << "the connections are closed";

    const std::string err = Stderr();
    // One notice per line that made no port, naming it and its line in the file.
    const QStringList skipped = LinesWith(err, "no port is made for it");
    // ttyBad and the three foreign lines. ../escape is not among them: it parses as a mapping and
    // fails later, with an error line of its own.
    ASSERT_EQ(skipped.size(), 4) << err;
    const struct {
        const char* line;
        int sectionLine;
    } told[] = {{"ttyBad=127.0.0.1:0;Active;Client", 4},
                {"ttyS=0.0.0.0:7001;Active;Server", 6},
                {"=127.0.0.1:7002;Active;Client", 7},
                {"ttyT0=127.0.0.1:7003;Active;Client", 8}};
    for (size_t i = 0; i < std::size(told); ++i) {
        EXPECT_TRUE(skipped[int(i)].startsWith("[information] ")) << skipped[int(i)].toStdString();
        EXPECT_TRUE(skipped[int(i)].contains(QString("Line %1 of section [VSP]").arg(told[i].sectionLine)))
            << skipped[int(i)].toStdString();
        EXPECT_TRUE(skipped[int(i)].endsWith(told[i].line)) << skipped[int(i)].toStdString();
    }
    EXPECT_TRUE(skipped[3].contains("already used by line 1")) << skipped[3].toStdString();
    EXPECT_NE(err.find("3/8 ttyT2"), std::string::npos) << err;
    EXPECT_NE(err.find("4/8 ../escape"), std::string::npos) << err;
    // Error lines: the port held open at the stop, the port whose name was refused.
    auto errorLineNames = [&](const char* name) {
        for (const QString& line : QString::fromStdString(err).split('\n'))
            if (line.startsWith("[error]") && line.contains(name)) return true;
        return false;
    };
    EXPECT_TRUE(errorLineNames("ttyT1")) << err;
    EXPECT_TRUE(errorLineNames("../escape")) << err;
    // The release saved the list: the rows in their order (sorted by name), every line that
    // made no port as it stood, in its place; the refused port keeps its mapping.
    QStringList lines;
    for (const auto& l : IniStore(home.file("ZELK.INI")).SectionContent("VSP")) lines << l.raw;
    QStringList want;
    // Lines without a port keep their slots and the sorted rows fill the others. Slots 1, 2, 3 and
    // 5 held ttyT0, ttyT1, ttyT2 and ../escape; sorted, they hold ../escape, ttyT0, ttyT1 and
    // ttyT2, with ttyBad still in slot 4 and the foreign lines in 6 to 8.
    want << QString("../escape=127.0.0.1:%1;Active;Client").arg(echo.Port(0));
    for (int i = 0; i < 2; ++i) want << QString("ttyT%1=127.0.0.1:%2;Active;Client").arg(i).arg(echo.Port(i));
    want << "ttyBad=127.0.0.1:0;Active;Client" << QString("ttyT2=127.0.0.1:%1;Active;Client").arg(echo.Port(2));
    want << QString::fromStdString(kForeignLines).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines, want);
}

TEST_P(Headless, SigintEndsCleanlyWithoutApplications) {
    StartDorvek("boot_initvsp=1\n");
    ASSERT_TRUE(WaitUntil([&] { return echo.Accepted() == 3; }, 15000)) << Stderr();
    // QProcess has no call for SIGINT, so the signal goes straight to the process id, which is
    // valid while the process runs.
    ASSERT_EQ(::kill(static_cast<pid_t>(proc.processId()), SIGINT), 0);
    ASSERT_TRUE(proc.waitForFinished(int(15000 * TimeScale()))) << Stderr();
    EXPECT_EQ(proc.exitCode(), 0) << Stderr();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(QFileInfo(Link(i)).isSymLink()) << i;
}

TEST_P(Headless, StopAfterTheOutputReaderWentAwayStillReleases) {
    StartDorvek();  // writes the home; this run is replaced by one whose output is a plain pipe
    ASSERT_TRUE(WaitUntil([&] { return echo.Accepted() == 3; }, 15000)) << Stderr();
    proc.kill();
    proc.waitForFinished(5000);
    // The killed run's connections must be gone before the next run starts, so that later counts
    // belong to the new one.
    ASSERT_TRUE(WaitUntil([&] { return echo.Open() == 0; }, 5000));

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);  // the child must not hold the read end itself
    // Converted before the fork: the echo thread makes this process multi-threaded, and between
    // fork and exec the child should not allocate memory.
    const QByteArray exe = kDorvek.toLocal8Bit(), homeArg = home.path().toLocal8Bit();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);  // as from a shell; this test process may ignore it
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::execl(exe.constData(), exe.constData(), "--headless", "--home", homeArg.constData(), nullptr);
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    ::close(out[1]);
    // Three connections from the killed run plus three from this one.
    const bool up = WaitUntil([&] { return echo.Accepted() == 6; }, 15000);
    std::string said;
    // Read without blocking, since the child may still be alive and hold the pipe open.
    if (!up) {
        ::fcntl(out[0], F_SETFL, O_NONBLOCK);
        char buf[4096];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
    }
    ::close(out[0]);  // the reader goes away; the stop messages now hit a closed pipe
    ::kill(pid, SIGTERM);
    int status = 0;
    // WNOHANG lets the wait time out. The successful call also reaps the child and fills `status`.
    const bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, int(15000 * TimeScale()));
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // Checked only now, because a failing assertion leaves the test at once and would have left
    // the child running.
    ASSERT_TRUE(up) << "accepted " << echo.Accepted() << "; it said:\n" << said;
    ASSERT_TRUE(ended);
    // Default SIGPIPE handling would end the program at its first message into the closed pipe,
    // before the ports are released; it would show here as an end by signal.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(QFileInfo(Link(i)).isSymLink()) << i;
}

INSTANTIATE_TEST_SUITE_P(ClientKinds, Headless, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 1 ? "RawSockets" : "ClientLayer"; });

// A run whose descriptors cannot last for every mapping: the ports that fit are made and
// work, the rest is said once and left untried, and the stop still releases everything.
TEST(HeadlessLimits, OutOfDescriptorsIsSaidOnceAndTheMadePortsWork) {
    TempDir home;
    EchoServers echo{1};
    QDir().mkpath(home.file("ports"));
    const int mappings = 100;
    std::string ini = "[GlobalSet]\nRunMode=Client\nVSPDir=ports\nNetworktimeout=2000\n[VSP]\n";
    for (int i = 0; i < mappings; ++i)
        ini += "ttyL" + std::to_string(i) + "=127.0.0.1:" + std::to_string(echo.Port(0)) + ";Active;Client\n";
    WriteFile(home.file("ZELK.INI"), ini);
    const QStringList before = IniStore(home.file("ZELK.INI")).SectionLines("VSP");

    QProcess proc;
    // Runs in the child before dorvek is executed, so the test process keeps its own limit. Soft
    // and hard limit are both 64, which leaves an ordinary user's process no room to raise it.
    proc.setChildProcessModifier([] {
        rlimit rl{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &rl);
    });
    proc.start(kDorvek, {"--headless", "--home", home.path()});
    ASSERT_TRUE(proc.waitForStarted());
    QByteArray err;
    // Each call first gathers new output into `err`, then searches all of it, so a message split
    // over two reads is still found.
    auto told = [&] {
        err += proc.readAllStandardError();
        return LinesWith(err.toStdString(), "run out of file descriptors");
    };
    ASSERT_TRUE(WaitUntil([&] { return !told().isEmpty(); }, 20000)) << err.toStdString();
    const QString link0 = home.file("ports/ttyL0");
    ASSERT_TRUE(WaitUntil([&] { return echo.Accepted() >= 1 && QFileInfo(link0).isSymLink(); }, 10000));

    // The first port relays both ways through its echo server.
    {
        // The block closes the application before the stop, so no port is held open when dorvek
        // releases them.
        SerialApp app(link0);
        ASSERT_TRUE(app.ok());
        const std::string data = Pattern(7, 3000);
        ASSERT_TRUE(app.WriteAll(data));
        EXPECT_TRUE(app.Read(data.size(), 10000) == data) << "the bytes came back unchanged";
    }
    int made = 0;
    for (int i = 0; i < mappings; ++i) made += QFileInfo(home.file(QString("ports/ttyL%1").arg(i))).isSymLink();
    EXPECT_GT(made, 0);
    EXPECT_LT(made, mappings);

    proc.terminate();
    ASSERT_TRUE(proc.waitForFinished(int(15000 * TimeScale()))) << err.toStdString();
    err += proc.readAllStandardError();
    EXPECT_EQ(proc.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(proc.exitCode(), 0) << err.toStdString();
    const QStringList once = told();
    ASSERT_EQ(once.size(), 1) << err.toStdString();
    // Ports are made in file order, so `made` is also the index of the first that failed. With 20
    // made, ttyL20 is named and 100 - 20 - 1 = 79 mappings come after it.
    EXPECT_TRUE(once[0].contains(QString("port ttyL%1 could not be made").arg(made))) << once[0].toStdString();
    EXPECT_TRUE(once[0].contains("limit 64")) << once[0].toStdString();
    EXPECT_TRUE(once[0].contains(QString("the %1 mappings after it").arg(mappings - made - 1))) << once[0].toStdString();
    EXPECT_TRUE(once[0].contains("ulimit -n")) << once[0].toStdString();
    EXPECT_LE(LinesWith(err.toStdString(), "could not be created").size(), 2) << "no port after it was tried\n"
                                                                                << err.toStdString();
    // QDir::System is needed to list links whose device is gone; without it leftovers would go
    // unnoticed.
    EXPECT_TRUE(QDir(home.file("ports")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot |
                                                   QDir::Hidden).filter(QRegularExpression("^ttyL")).isEmpty())
        << "no link is left";
    // Running out of descriptors must not cost the user the mappings that got no port.
    EXPECT_EQ(IniStore(home.file("ZELK.INI")).SectionLines("VSP"), before) << "every mapping is still in the file";
}

// The common soft limit is far below what many mappings need; dorvek takes the hard one.
TEST(HeadlessLimits, TheSoftOpenFileLimitIsRaisedToTheHardOne) {
    TempDir home;
    EchoServers echo{1};
    QDir().mkpath(home.file("ports"));
    const int mappings = 100;
    std::string ini = "[GlobalSet]\nRunMode=Client\nVSPDir=ports\n[VSP]\n";
    for (int i = 0; i < mappings; ++i)
        ini += "ttyR" + std::to_string(i) + "=127.0.0.1:" + std::to_string(echo.Port(0)) + ";Active;Client\n";
    WriteFile(home.file("ZELK.INI"), ini);

    QProcess proc;
    // The soft limit of 64 is too low for 100 ports, the hard one of 1024 is enough, so the links
    // can all appear only if dorvek raises its own limit.
    proc.setChildProcessModifier([] {
        rlimit rl{64, 1024};
        ::setrlimit(RLIMIT_NOFILE, &rl);
    });
    proc.start(kDorvek, {"--headless", "--home", home.path()});
    ASSERT_TRUE(proc.waitForStarted());
    QByteArray err;
    auto links = [&] {
        return QDir(home.file("ports")).entryList(QDir::System | QDir::NoDotAndDotDot).filter(QRegularExpression("^ttyR")).size();
    };
    // Kept in a variable instead of asserted, so the program is stopped and its messages are
    // collected before a failure is reported.
    const bool all = WaitUntil([&] { return links() == mappings; }, 20000);
    // Has to be read while the process lives, as its /proc folder goes with it.
    const QString limits = QString::fromStdString(zelk::testing::ReadFile(QString("/proc/%1/limits").arg(proc.processId())));
    proc.terminate();
    ASSERT_TRUE(proc.waitForFinished(int(15000 * TimeScale())));
    err = proc.readAllStandardError();
    EXPECT_TRUE(all) << links() << " of " << mappings << " ports\n" << err.toStdString();
    // The first figure is the soft limit, the second the hard one.
    EXPECT_TRUE(QRegularExpression("Max open files +1024 +1024 ").match(limits).hasMatch()) << limits.toStdString();
    EXPECT_TRUE(LinesWith(err.toStdString(), "file descriptors").isEmpty()) << err.toStdString();
    EXPECT_EQ(proc.exitCode(), 0);
    EXPECT_EQ(links(), 0);
}

}  // namespace
