// The program's own crash and stop under load, with real dorvek processes and loopback peers:
// a run killed while an application holds a port must not block the next run on the same
// home, and a stop while hundreds of connects hang must neither wait for them nor leave links.
#include "testing/looppeer.h"
#include "testing/testsupport.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/tcp.h>
#include <set>
#include <sys/resource.h>
#include <termios.h>
#include <thread>
#include <vector>

using zelk::testing::ReadFile;
using zelk::testing::TempDir;
using zelk::testing::TimeScale;
using zelk::testing::WaitUntil;
using zelk::testing::WriteFile;
using namespace zelk::testpeer;

namespace {

const QString kDorvek = QStringLiteral(ZELK_RUNTIME_DIR "/dorvek");

// Echo servers on 127.0.0.1, one listener each, served by one thread.
class EchoServers {
public:
    explicit EchoServers(int count) {
        for (int i = 0; i < count; ++i) {
            int port = 0;
            Fd fd = BindLoopback(port);
            if (fd.get() < 0) throw std::runtime_error("cannot listen on 127.0.0.1");
            listeners_.push_back(std::move(fd));
            ports_.push_back(port);
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~EchoServers() {
        stop_ = true;
        thread_.join();
    }
    int Port(int i) const { return ports_[static_cast<size_t>(i)]; }
    int Accepted() const { return accepted_; }

private:
    void Run() {
        while (!stop_) {
            std::vector<pollfd> fds;
            for (const Fd& l : listeners_) fds.push_back({l.get(), POLLIN, 0});
            for (const Fd& c : clients_) fds.push_back({c.get(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            std::vector<int> gone;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                if (i < listeners_.size()) {
                    Fd c(::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC));
                    if (c.get() < 0) continue;
                    clients_.push_back(std::move(c));
                    ++accepted_;
                    continue;
                }
                char buf[4096];
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0 || !WriteAll(fds[i].fd, std::string(buf, static_cast<size_t>(n))))
                    gone.push_back(fds[i].fd);
            }
            std::erase_if(clients_, [&](const Fd& c) { return std::ranges::count(gone, c.get()) > 0; });
        }
    }

    std::vector<Fd> listeners_, clients_;
    std::vector<int> ports_;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A listener whose accept queue is full: the system drops every further SYN, so a connect to
// it neither succeeds nor fails until the client gives up.
class FullListener {
public:
    FullListener() {
        listener_ = BindLoopback(port_, 0);
        if (listener_.get() < 0) throw std::runtime_error("cannot listen on 127.0.0.1");
        // A backlog of 0 still queues one connection; a few more make sure it is full.
        for (int i = 0; i < 3; ++i) {
            Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            const sockaddr_in sa = Loopback(port_);
            ::connect(c.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
            fillers_.push_back(std::move(c));
        }
    }
    int Port() const { return port_; }
    // For a listener the kernel reports the accept queue's length and limit in these fields.
    bool QueueFull() const {
        tcp_info info{};
        socklen_t len = sizeof info;
        if (::getsockopt(listener_.get(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
        return info.tcpi_unacked > info.tcpi_sacked;
    }

private:
    Fd listener_;
    int port_ = 0;
    std::vector<Fd> fillers_;
};

// A serial application on a port link: raw, blocking writes, reads with a deadline.
class SerialApp {
public:
    explicit SerialApp(const QString& path)
        : fd_(::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (fd_.get() < 0) return;
        termios t{};
        ::tcgetattr(fd_.get(), &t);
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, B115200);
        ::tcsetattr(fd_.get(), TCSANOW, &t);
    }
    bool ok() const { return fd_.get() >= 0; }
    // Writes `data` and returns what came back, `data.size()` bytes at most.
    std::string RoundTrip(const std::string& data, int ms = 10000) {
        for (size_t off = 0; off < data.size();) {
            const ssize_t n = ::write(fd_.get(), data.data() + off, data.size() - off);
            if (n <= 0) return {};
            off += static_cast<size_t>(n);
        }
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(ms));
        while (got.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            if (p.revents & (POLLHUP | POLLERR)) break;
            char buf[4096];
            const ssize_t n = ::read(fd_.get(), buf, std::min(sizeof buf, data.size() - got.size()));
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // True once the port is gone from under the application.
    bool HungUp(int ms) {
        return WaitUntil([&] {
            pollfd p{fd_.get(), POLLIN, 0};
            return ::poll(&p, 1, 0) != 0 && (p.revents & (POLLHUP | POLLERR));
        }, ms);
    }

private:
    Fd fd_;
};

// The pseudo-terminals whose master `pid` holds, as /dev/pts/N: a link pointing elsewhere was
// not made by that process (and may lead into someone else's terminal).
std::set<QString> PtysHeldBy(qint64 pid) {
    std::set<QString> held;
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(proc / "fd", ec)) {
        const auto target = std::filesystem::read_symlink(e.path(), ec);
        if (ec || (target != "/dev/ptmx" && target != "/dev/pts/ptmx")) continue;
        const std::string info = ReadFile(QString::fromStdString((proc / "fdinfo" / e.path().filename()).string()));
        const size_t at = info.find("tty-index:");
        if (at != std::string::npos) held.insert("/dev/pts/" + QString::number(std::atoi(info.c_str() + at + 10)));
    }
    return held;
}

// Every entry of a folder, hidden ones and dangling links included.
std::vector<std::string> Entries(const QString& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir.toStdString(), ec))
        names.push_back(e.path().filename().string());
    return names;
}

std::string Joined(const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names) s += n + " ";
    return s;
}

// A home folder for client mappings with ports under home/ports, and dorvek runs on it whose
// stderr goes to a file (a long build must never stall on a pipe nobody reads).
class DorvekHome : public ::testing::Test {
protected:
    void WriteIni(const std::string& global, const std::vector<std::string>& mappings) {
        std::string ini = "[GlobalSet]\nRunMode=Client\nVSPDir=ports\n" + global + "[VSP]\n";
        for (const std::string& m : mappings) ini += m + "\n";
        WriteFile(home.file("ZELK.INI"), ini);
    }
    QProcess& Start() {
        auto& p = runs.emplace_back(std::make_unique<QProcess>());
        logs.push_back(home.file(QString("run%1.log").arg(runs.size())));
        p->setStandardOutputFile(QProcess::nullDevice());
        p->setStandardErrorFile(logs.back());
        p->start(kDorvek, {"--headless", "--home", home.path()});
        return *p;
    }
    std::string Log() const { return logs.empty() ? std::string() : ReadFile(logs.back()); }
    // The start has built every mapping and the program relays.
    bool Running() const { return Log().find("mapping(s) listed; running") != std::string::npos; }
    QString Ports() const { return home.file("ports"); }
    QString Link(const QString& name) const { return Ports() + "/" + name; }
    int LinkCount() const {
        int n = 0;
        for (const std::string& e : Entries(Ports())) n += QFileInfo(Ports() + "/" + QString::fromStdString(e)).isSymLink();
        return n;
    }

    void TearDown() override {
        for (auto& p : runs) {
            if (p->state() == QProcess::NotRunning) continue;
            p->kill();
            p->waitForFinished(5000);
        }
    }

    TempDir home;
    std::vector<std::unique_ptr<QProcess>> runs;
    std::vector<QString> logs;
};

// -------------------------------------------------------------------------------------------
// Killed with SIGKILL while an application holds a port, then started again on the same home.
// With Start_restvsp the new run clears the leftovers first; without it, the build replaces
// each one. The application keeps the dead port's device alive meanwhile, so a link left as it
// was can never pass for a new one.

class RestartAfterKill : public DorvekHome, public ::testing::WithParamInterface<bool> {};

TEST_P(RestartAfterKill, LeftoverLinksAreReplacedAndEveryPortRelaysAgain) {
    const int kPorts = 3;
    EchoServers echo(kPorts);
    std::vector<std::string> mappings;
    for (int i = 0; i < kPorts; ++i)
        mappings.push_back("ttyK" + std::to_string(i) + "=127.0.0.1:" + std::to_string(echo.Port(i)) + ";Active;Client");
    WriteIni(std::string("Start_restvsp=") + (GetParam() ? "1" : "0") + "\nNetworktimeout=2000\n", mappings);
    auto link = [&](int i) { return Link(QString("ttyK%1").arg(i)); };

    QProcess& first = Start();
    ASSERT_TRUE(first.waitForStarted());
    ASSERT_TRUE(WaitUntil([&] { return Running() && echo.Accepted() >= kPorts; }, 15000)) << Log();
    auto held = std::make_unique<SerialApp>(link(0));
    ASSERT_TRUE(held->ok());
    const std::string before = Pattern(2000, 1);
    ASSERT_TRUE(held->RoundTrip(before) == before) << "the first run relays\n" << Log();
    std::vector<QString> oldTargets;
    for (int i = 0; i < kPorts; ++i) oldTargets.push_back(QFileInfo(link(i)).symLinkTarget());

    first.kill();
    ASSERT_TRUE(first.waitForFinished(int(5000 * TimeScale())));
    ASSERT_EQ(first.exitStatus(), QProcess::CrashExit);
    EXPECT_TRUE(held->HungUp(5000)) << "the application sees its port go";
    for (int i = 0; i < kPorts; ++i) ASSERT_TRUE(QFileInfo(link(i)).isSymLink()) << "a killed run leaves its links";

    QProcess& second = Start();
    ASSERT_TRUE(second.waitForStarted());
    ASSERT_TRUE(WaitUntil([&] { return Running() && echo.Accepted() >= 2 * kPorts; }, 15000)) << Log();
    const std::set<QString> ours = PtysHeldBy(second.processId());
    if (ours.empty()) GTEST_SKIP() << "this kernel does not show which pseudo-terminal a master belongs to";
    for (int i = 0; i < kPorts; ++i) {
        SCOPED_TRACE(i);
        const QString target = QFileInfo(link(i)).symLinkTarget();
        ASSERT_TRUE(ours.count(target)) << "link points at " << target.toStdString() << ", not at a port of the new run\n"
                                        << Log();
        if (i == 0) {
            EXPECT_NE(target, oldTargets[0]) << "the held device still exists; the link must have moved";
        }
    }
    for (int i = 0; i < kPorts; ++i) {
        SCOPED_TRACE(i);
        SerialApp app(link(i));
        ASSERT_TRUE(app.ok());
        const std::string data = Pattern(20000, 10 + static_cast<unsigned>(i));
        const std::string back = app.RoundTrip(data);
        ASSERT_EQ(back.size(), data.size()) << Log();
        EXPECT_TRUE(back == data) << "bytes changed on the way";
    }
    held.reset();

    second.terminate();
    ASSERT_TRUE(second.waitForFinished(int(15000 * TimeScale()))) << Log();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << Log();
    EXPECT_EQ(Entries(Ports()), std::vector<std::string>{}) << "the stop leaves nothing in the port folder";
}

INSTANTIATE_TEST_SUITE_P(StartClears, RestartAfterKill, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ClearedAtStart" : "ReplacedByBuild"; });

// -------------------------------------------------------------------------------------------
// SIGTERM while 500 mappings hang in connect (Networktimeout far above the wait below): the stop
// cancels the connects instead of waiting them out, ends with 0, and removes every link.

enum class StopAt { FirstLink, BuildDone };
void PrintTo(StopAt at, std::ostream* os) { *os << (at == StopAt::FirstLink ? "at the first link" : "after the build"); }

class StopWhileConnectsHang : public DorvekHome, public ::testing::WithParamInterface<StopAt> {};

TEST_P(StopWhileConnectsHang, EndsAtOnceAndLeavesNoLink) {
    const int kMappings = 500;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 4096)
        GTEST_SKIP() << "open-file hard limit " << files.rlim_max << " is too low for " << kMappings << " mappings";
    const int ptyMax = std::atoi(ReadFile("/proc/sys/kernel/pty/max").c_str());
    const int ptyUsed = std::atoi(ReadFile("/proc/sys/kernel/pty/nr").c_str());
    if (ptyMax - ptyUsed < kMappings + 100)
        GTEST_SKIP() << "only " << ptyMax - ptyUsed << " pseudo-terminals are free";

    FullListener peer;
    ASSERT_TRUE(WaitUntil([&] { return peer.QueueFull(); }, 5000)) << "the accept queue did not fill";
    std::vector<std::string> mappings;
    char name[16];
    for (int i = 0; i < kMappings; ++i) {
        std::snprintf(name, sizeof name, "ttyH%03d", i);
        mappings.push_back(std::string(name) + "=127.0.0.1:" + std::to_string(peer.Port()) + ";Active;Client");
    }
    // Without Start_restvsp no clean-up after the release can hide a link the release left.
    WriteIni("Start_restvsp=0\nNetworktimeout=100000\n", mappings);

    QProcess& run = Start();
    ASSERT_TRUE(run.waitForStarted());
    if (GetParam() == StopAt::FirstLink)
        ASSERT_TRUE(WaitUntil([&] { return LinkCount() > 0; }, 30000)) << Log();
    else
        ASSERT_TRUE(WaitUntil([&] { return Running(); }, 60000)) << Log();
    ASSERT_EQ(run.state(), QProcess::Running) << Log();
    ASSERT_TRUE(peer.QueueFull()) << "a connect got through; the peer must stay silent";
    const int linksAtStop = LinkCount();

    const auto sent = std::chrono::steady_clock::now();
    run.terminate();
    // Unloaded, the stop takes a few seconds (most of it the release of 500 ports); the bound
    // leaves room for a busy machine and stays well below Networktimeout (the system itself
    // gives up on a SYN after about 127 s), so a stop that waits for the connects cannot pass.
    const bool ended = run.waitForFinished(int(60000 * TimeScale()));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
    std::printf("[ figures  ] %d of %d links made at SIGTERM; %s after %lld ms\n", linksAtStop, kMappings,
                ended ? "exited" : "still running", static_cast<long long>(ms));
    RecordProperty("stop_ms", static_cast<int>(ms));
    ASSERT_TRUE(ended) << "still running long after SIGTERM\n" << Log().substr(0, 4000);
    EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.exitCode(), 0) << Log().substr(0, 4000);
    const std::vector<std::string> left = Entries(Ports());
    EXPECT_TRUE(left.empty()) << left.size() << " entries left: " << Joined(left).substr(0, 400);
}

INSTANTIATE_TEST_SUITE_P(Moments, StopWhileConnectsHang, ::testing::Values(StopAt::FirstLink, StopAt::BuildDone),
                         [](const auto& info) { return info.param == StopAt::FirstLink ? "AtFirstLink" : "AfterBuild"; });

}  // namespace
