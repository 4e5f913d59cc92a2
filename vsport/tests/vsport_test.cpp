// The pseudo-terminal virtual port against real applications: the test opens the link like a
// serial program does (open, termios, read, write) and watches the port's side and its events.

#include "vsport/vsport.h"

#include "core/globals.h"
#include "core/inistore.h"
#include "core/portname.h"
#include "testing/looppeer.h"
#include "testing/testsupport.h"
#include "vsport/pty_driver.h"
#include "vsport/pty_links.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <gtest/gtest.h>

// termios2 for exact speeds; glibc's <termios.h> must stay out of this file.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Readable failure messages for names.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace zelk {
namespace {

using testing::TempDir;
using testing::WaitUntil;
using testpeer::Fd;

int Scaled(int ms) { return static_cast<int>(ms * testing::TimeScale()); }

// Every event a port raises, as text, and whether each came on the main thread.
struct Recorder {
    std::vector<std::string> events;
    bool offMainThread = false;

    void Attach(VSPort* port) {
        auto note = [this](std::string e) {
            if (QThread::currentThread() != QCoreApplication::instance()->thread()) offMainThread = true;
            events.push_back(std::move(e));
        };
        QObject::connect(port, &VSPort::OnOpenClose, [note](bool o) { note(o ? "open" : "close"); });
        QObject::connect(port, &VSPort::OnBaudRate, [note](int b) { note("baud " + std::to_string(b)); });
        QObject::connect(port, &VSPort::OnLineControl, [note](int s, int p, int w) {
            note("line " + std::to_string(s) + " " + std::to_string(p) + " " + std::to_string(w));
        });
        QObject::connect(port, &VSPort::OnDTR, [note](bool) { note("dtr"); });
        QObject::connect(port, &VSPort::OnRTS, [note](bool) { note("rts"); });
    }
    size_t Count(const std::string& e) const { return std::count(events.begin(), events.end(), e); }
    bool WaitFor(const std::string& e, size_t times = 1) {
        return WaitUntil([&] { return Count(e) >= times; });
    }
    // The opens and closes alone, without the line settings each session reports.
    std::vector<std::string> OpenClose() const {
        std::vector<std::string> out;
        for (const auto& x : events)
            if (x == "open" || x == "close") out.push_back(x);
        return out;
    }
};

// The application side: what a serial program does with the port.
class App {
public:
    explicit App(const QString& path) : fd_(open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~App() { Close(); }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    termios2 Get() const {
        termios2 t{};
        EXPECT_EQ(ioctl(fd_, TCGETS2, &t), 0);
        return t;
    }
    void Set(const termios2& t) { ASSERT_EQ(ioctl(fd_, TCSETS2, &t), 0) << strerror(errno); }

    static void Raw(termios2& t) {
        t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
        t.c_oflag &= ~OPOST;
        t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        t.c_cflag &= ~(CSIZE | PARENB);
        t.c_cflag |= CS8 | CREAD | CLOCAL;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    }
    static void Speed(termios2& t, int baud) {
        t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
        t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
        t.c_ispeed = t.c_ospeed = static_cast<speed_t>(baud);
    }

    // Reads until `n` bytes came or the deadline passed.
    std::string Read(size_t n, int ms = 5000) {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(ms));
        char buf[8192];
        while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t r = read(fd_, buf, std::min(sizeof buf, n - out.size()));
            if (r > 0) out.append(buf, static_cast<size_t>(r));
            else if (r == 0 || errno != EAGAIN) break;
        }
        return out;
    }
    bool Write(const std::string& data, int ms = 5000) {
        size_t done = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(ms));
        while (done < data.size() && std::chrono::steady_clock::now() < deadline) {
            const ssize_t r = write(fd_, data.data() + done, data.size() - done);
            if (r > 0) {
                done += static_cast<size_t>(r);
            } else if (errno == EAGAIN) {
                pollfd p{fd_, POLLOUT, 0};
                poll(&p, 1, 20);
            } else {
                return false;
            }
        }
        return done == data.size();
    }

private:
    int fd_;
};

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

std::string AllBytes() {
    std::string s(256, '\0');
    for (int i = 0; i < 256; ++i) s[i] = static_cast<char>(i);
    return s;
}

// Everything the port has received, waiting up to the deadline for `n` bytes.
std::string TakeFromPort(VSPort& port, size_t n, int ms = 5000) {
    std::string out;
    char buf[16384];
    WaitUntil(
        [&] {
            const int r = port.ReadData(buf, sizeof buf);
            out.append(buf, static_cast<size_t>(std::max(r, 0)));
            return out.size() >= n;
        },
        ms);
    return out;
}

QStringList Entries(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

int OpenFdCount() { return static_cast<int>(QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::System).size()); }

// A pid that surely belongs to no running process: a child that has been reaped.
pty::ProcessId DeadProcess() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return {child, 12345};
}

pty::ProcessId LiveOtherProcess() {
    // Our parent runs as long as we do; its start time comes from /proc like ours does.
    const QByteArray stat = QByteArray::fromStdString(testing::ReadFile(QString("/proc/%1/stat").arg(getppid())));
    const QList<QByteArray> f = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return {getppid(), f.size() > 19 ? f[19].toULongLong() : 0};
}

void Record(const QString& dir, const QString& name, const QString& target, pty::ProcessId owner) {
    ASSERT_EQ(pty::LinkRegistry(dir).Update([&](std::vector<pty::LinkRecord>& rs) { rs.push_back({name, target, owner}); }), 0);
}

class VSPortTest : public ::testing::Test {
protected:
    void SetUp() override { pty::Driver::Instance(); }

    std::unique_ptr<VSPort> Make(const QString& name = "COM5") {
        auto port = CreateVSPort(dir.path());
        rec.Attach(port.get());
        QString error;
        EXPECT_TRUE(port->CreatePort(name, &error)) << error.toStdString();
        return port;
    }

    TempDir dir;
    Recorder rec;
};

TEST_F(VSPortTest, NamesAndFoldersAreCheckedAndAFailureLeavesNothing) {
    auto port = CreateVSPort(dir.path());
    const int fds = OpenFdCount();
    for (const QString& bad : QStringList{"../x", "a/b", "", ".", "..", QString(65, QChar('a')), "COM 5"}) {
        QString error;
        EXPECT_FALSE(port->CreatePort(bad, &error)) << bad.toStdString();
        EXPECT_FALSE(error.isEmpty());
    }
    QString error;
    EXPECT_FALSE(CreateVSPort(dir.file("missing"))->CreatePort("COM5", &error));
    EXPECT_TRUE(error.contains(dir.file("missing"))) << error.toStdString();
    testing::WriteFile(dir.file("plainfile"), "x");
    EXPECT_FALSE(CreateVSPort(dir.file("plainfile"))->CreatePort("COM5", &error));
    EXPECT_EQ(Entries(dir.path()), QStringList{"plainfile"});
    EXPECT_EQ(OpenFdCount(), fds);

    for (const QString& good : QStringList{"COM5", "ttyV0"}) {
        auto p = CreateVSPort(dir.path());
        ASSERT_TRUE(p->CreatePort(good, &error)) << error.toStdString();
        EXPECT_EQ(QFileInfo(dir.file(good)).symLinkTarget(), p->DevicePath());
        EXPECT_EQ(p->LinkPath(), dir.file(good));
        EXPECT_EQ(p->PortName(), good);
    }
    // Both objects are gone: so are their links and the record of them.
    EXPECT_EQ(Entries(dir.path()), QStringList{"plainfile"});
    EXPECT_EQ(OpenFdCount(), fds);
}

TEST_F(VSPortTest, ANewPortIsRawAt9600AndUsableByTheSerialGroup) {
    auto port = Make();
    EXPECT_EQ(port->Baudrate(), 9600);
    EXPECT_EQ(port->StopBits(), 0);
    EXPECT_EQ(port->Parity(), 0);
    EXPECT_EQ(port->Databits(), 8);
    EXPECT_FALSE(port->PortOpened());
    App app(port->LinkPath());
    ASSERT_TRUE(app.ok());
    const termios2 t = app.Get();
    EXPECT_EQ(t.c_ospeed, 9600u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(t.c_cflag & (CSTOPB | PARENB));
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(t.c_oflag & OPOST);
    EXPECT_FALSE(t.c_iflag & (ICRNL | IXON));
    if (geteuid() == 0 && getgrnam("dialout")) {
        struct stat st {};
        ASSERT_EQ(stat(port->DevicePath().toLocal8Bit().constData(), &st), 0);
        EXPECT_EQ(st.st_gid, getgrnam("dialout")->gr_gid);
        EXPECT_EQ(st.st_mode & 0777, 0660u);
    }
}

TEST_F(VSPortTest, AnythingAtTheLinkPlaceThatIsNotOurStaleLinkIsKept) {
    testing::WriteFile(dir.file("file"), "keep me");
    ASSERT_EQ(symlink("/dev/null", dir.file("foreignlink").toLocal8Bit().constData()), 0);
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
    ASSERT_EQ(mkfifo(dir.file("fifo").toLocal8Bit().constData(), 0600), 0);
    // A link with a record of another instance that still runs.
    ASSERT_EQ(symlink("/dev/pts/9999", dir.file("otherlive").toLocal8Bit().constData()), 0);
    Record(dir.path(), "otherlive", "/dev/pts/9999", LiveOtherProcess());
    // A name recorded as ours whose link someone replaced by a file.
    testing::WriteFile(dir.file("replaced"), "new owner");
    Record(dir.path(), "replaced", "/dev/pts/9998", DeadProcess());

    const QStringList before = Entries(dir.path());
    const int fds = OpenFdCount();
    for (const QString& name : QStringList{"file", "foreignlink", "folder", "fifo", "otherlive", "replaced"}) {
        auto port = CreateVSPort(dir.path());
        QString error;
        EXPECT_FALSE(port->CreatePort(name, &error)) << name.toStdString();
        EXPECT_TRUE(error.contains(dir.file(name))) << error.toStdString();
    }
    EXPECT_EQ(Entries(dir.path()), before);
    EXPECT_EQ(OpenFdCount(), fds);
    EXPECT_EQ(testing::ReadFile(dir.file("file")), "keep me");
    EXPECT_EQ(QFileInfo(dir.file("foreignlink")).symLinkTarget(), "/dev/null");
    EXPECT_EQ(QFileInfo(dir.file("otherlive")).symLinkTarget(), "/dev/pts/9999");
    EXPECT_EQ(testing::ReadFile(dir.file("replaced")), "new owner");
}

TEST_F(VSPortTest, ARecordFileThatCannotBeUsedStopsCreationAndLeavesNothing) {
    TempDir elsewhere;
    testing::WriteFile(elsewhere.file("victim"), "untouched");
    const QString record = dir.file(".dorvek-links");
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"a folder", [&] { ASSERT_TRUE(QDir(dir.path()).mkdir(".dorvek-links")); }},
        // Never followed: a planted link must not make the program write elsewhere.
        {"a link", [&] { ASSERT_EQ(symlink(elsewhere.file("victim").toLocal8Bit().constData(), record.toLocal8Bit().constData()), 0); }},
    };
    for (const auto& [what, plant] : cases) {
        SCOPED_TRACE(what);
        plant();
        const QStringList before = Entries(dir.path());
        auto port = CreateVSPort(dir.path());
        const int fds = OpenFdCount();
        QString error;
        EXPECT_FALSE(port->CreatePort("COM5", &error));
        EXPECT_TRUE(error.contains(record)) << error.toStdString();
        EXPECT_EQ(port->PortName(), "");
        EXPECT_EQ(Entries(dir.path()), before);
        EXPECT_EQ(OpenFdCount(), fds);
        QDir(dir.path()).rmdir(".dorvek-links");
        QFile::remove(record);
    }
    EXPECT_EQ(testing::ReadFile(elsewhere.file("victim")), "untouched");
}

TEST_F(VSPortTest, AStaleLinkOfAnEarlierRunIsReplaced) {
    ASSERT_EQ(symlink("/dev/pts/9999", dir.file("COM7").toLocal8Bit().constData()), 0);
    Record(dir.path(), "COM7", "/dev/pts/9999", DeadProcess());
    auto port = Make("COM7");
    EXPECT_EQ(QFileInfo(dir.file("COM7")).symLinkTarget(), port->DevicePath());
    const auto records = pty::LinkRegistry(dir.path()).Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, port->DevicePath());
    EXPECT_EQ(records[0].owner, pty::SelfProcess());

    // The same name twice in this process is refused while the first one lives.
    QString error;
    EXPECT_FALSE(CreateVSPort(dir.path())->CreatePort("COM7", &error));
    EXPECT_FALSE(port->CreatePort("COM8", &error)) << "one port per object";
    EXPECT_TRUE(port->DeletePort());
    EXPECT_EQ(Entries(dir.path()), QStringList{});
}

TEST_F(VSPortTest, OpenAndCloseAreReportedOnTheMainThreadAndNoModemEvents) {
    auto port = Make();
    for (bool line : {true, false}) {
        EXPECT_TRUE(port->SetModemLineA(line));
        EXPECT_TRUE(port->SetModemLineB(line));
        EXPECT_TRUE(port->SetModemLineC(line));
        EXPECT_TRUE(port->SetModemLineD(line));
    }
    EXPECT_TRUE(port->SetControlFlag(true));
    for (int round = 1; round <= 3; ++round) {
        App app(port->LinkPath());
        ASSERT_TRUE(app.ok());
        ASSERT_TRUE(rec.WaitFor("open", round));
        EXPECT_TRUE(port->PortOpened());
        // A second descriptor of the same application is no new open.
        const int dup = ::dup(app.fd());
        // What an application writes right before it closes still arrives.
        ASSERT_TRUE(app.Write("bye" + std::to_string(round)));
        close(dup);
        app.Close();
        ASSERT_TRUE(rec.WaitFor("close", round));
        EXPECT_FALSE(port->PortOpened());
        EXPECT_EQ(TakeFromPort(*port, 4), "bye" + std::to_string(round));
    }
    // Two applications at once: the port is closed only when the last one goes.
    {
        App a(port->LinkPath()), b(port->LinkPath());
        ASSERT_TRUE(rec.WaitFor("open", 4));
        a.Close();
        // Once b's bytes have arrived, the driver has also seen a's close.
        ASSERT_TRUE(b.Write("b"));
        EXPECT_EQ(TakeFromPort(*port, 1), "b");
        EXPECT_TRUE(port->PortOpened());
        QCoreApplication::processEvents();
        EXPECT_EQ(rec.Count("close"), 3u);
    }
    ASSERT_TRUE(rec.WaitFor("close", 4));
    QCoreApplication::processEvents();
    std::vector<std::string> expected;
    for (int session = 0; session < 4; ++session)
        expected.insert(expected.end(), {"open", "baud 9600", "line 0 0 8", "close"});
    EXPECT_EQ(rec.events, expected);
    EXPECT_FALSE(rec.offMainThread);
}

TEST_F(VSPortTest, BaudStopBitsAndParityAreReportedInOrderOnlyWhenChanged) {
    auto port = Make();
    App app(port->LinkPath());
    // The session starts with the settings it found.
    ASSERT_TRUE(rec.WaitFor("line 0 0 8"));
    struct Step {
        int baud;
        tcflag_t cflag;   // stop bits and parity
        std::vector<std::string> expect;
    };
    const std::vector<Step> steps = {
        {19200, 0, {"baud 19200"}},
        {19200, CSTOPB, {"line 2 0 8"}},
        {250000, CSTOPB, {"baud 250000"}},
        {250000, CSTOPB, {}},                                     // the same again: nothing
        {250000, CSTOPB | PARENB | PARODD, {"line 2 1 8"}},        // odd
        {250000, PARENB | PARODD | CMSPAR, {"line 0 3 8"}},        // mark
        {250000, PARENB | CMSPAR, {"line 0 4 8"}},                 // space
        {115200, 0, {"baud 115200", "line 0 0 8"}},               // both in one call
        {1234567, 0, {"baud 1234567"}},
        {0, 0, {}},                                               // "hang up" is no rate
        {300, 0, {"baud 300"}},
    };
    std::vector<std::string> expected = {"open", "baud 9600", "line 0 0 8"};
    for (const Step& s : steps) {
        termios2 t = app.Get();
        App::Raw(t);
        App::Speed(t, s.baud);
        if (s.baud == 0) t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));   // B0
        t.c_cflag &= ~(CSTOPB | PARENB | PARODD | CMSPAR);
        t.c_cflag |= s.cflag;
        app.Set(t);
        // A step that must raise nothing is proved by the next step's events coming alone.
        expected.insert(expected.end(), s.expect.begin(), s.expect.end());
        if (s.expect.empty()) continue;
        ASSERT_TRUE(WaitUntil([&] { return rec.events.size() >= expected.size(); })) << s.baud;
        EXPECT_EQ(rec.events, expected);
    }
    EXPECT_EQ(port->Baudrate(), 300);
    EXPECT_EQ(port->StopBits(), 0);
    EXPECT_EQ(port->Parity(), 0);
    EXPECT_FALSE(rec.offMainThread);

    // A new session hears the settings the last one left, then only its changes.
    app.Close();
    App again(port->LinkPath());
    expected.insert(expected.end(), {"close", "open", "baud 300", "line 0 0 8"});
    ASSERT_TRUE(WaitUntil([&] { return rec.events.size() >= expected.size(); }));
    EXPECT_EQ(rec.events, expected);
    termios2 t = again.Get();
    App::Speed(t, 600);
    again.Set(t);
    expected.insert(expected.end(), {"baud 600"});
    ASSERT_TRUE(rec.WaitFor("baud 600"));
    EXPECT_EQ(rec.events, expected);
}

TEST_F(VSPortTest, AnApplicationThatClearsExtprocIsStillFollowed) {
    auto port = Make();
    App app(port->LinkPath());
    ASSERT_TRUE(rec.WaitFor("line 0 0 8"));
    std::vector<std::string> expected = {"open", "baud 9600", "line 0 0 8"};
    int n = 0;
    for (int baud : {38400, 57600, 4800, 230400}) {
        termios2 t = app.Get();
        App::Raw(t);
        App::Speed(t, baud);
        t.c_lflag &= ~EXTPROC;
        t.c_cflag ^= CSTOPB;
        app.Set(t);
        expected.push_back("baud " + std::to_string(baud));
        expected.push_back((t.c_cflag & CSTOPB) ? "line 2 0 8" : "line 0 0 8");
        ASSERT_TRUE(WaitUntil([&] { return rec.events.size() >= expected.size(); })) << baud;
        EXPECT_EQ(rec.events, expected);
        // The driver arms its notice again once the application is quiet.
        ASSERT_TRUE(WaitUntil([&] { return (app.Get().c_lflag & EXTPROC) != 0; })) << ++n;
    }
}

TEST_F(VSPortTest, ACanonicalApplicationKeepsItsLineEditing) {
    auto port = Make();
    App app(port->LinkPath());
    ASSERT_TRUE(rec.WaitFor("open"));
    termios2 t = app.Get();   // still carries the driver's EXTPROC
    t.c_lflag |= ICANON;
    t.c_lflag &= ~ECHO;
    app.Set(t);
    // EXTPROC would switch line editing off: the driver must take it away.
    ASSERT_TRUE(WaitUntil([&] { return (app.Get().c_lflag & EXTPROC) == 0; }));
    ASSERT_EQ(port->WriteData("abc\ndef", 7, 1000), 7);
    pollfd p{app.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, Scaled(5000)), 1);
    char buf[64];
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(read(app.fd(), buf, sizeof buf), 0))), "abc\n");
    // Changes without notices are found by the periodic compare, and EXTPROC stays off.
    t = app.Get();
    App::Speed(t, 2400);
    app.Set(t);
    ASSERT_TRUE(rec.WaitFor("baud 2400"));
    EXPECT_EQ(app.Get().c_lflag & EXTPROC, 0u);
}

TEST_F(VSPortTest, TheNextApplicationStartsClean) {
    struct Case {
        const char* what;
        const char* name;
        bool waitForClose;   // false: the next one opens at once, before the driver looked
        bool cooked;         // the first one leaves line editing and echo on
        bool exclusive;      // the first one locks the port with TIOCEXCL
    };
    // A port reopened before the driver looked can only be unlocked by root.
    const bool root = geteuid() == 0;
    for (const Case c : {Case{"after the close", "COM5", true, true, true}, Case{"at once", "COM6", false, false, root}}) {
        SCOPED_TRACE(c.what);
        Recorder events;
        auto port = CreateVSPort(dir.path());
        events.Attach(port.get());
        ASSERT_TRUE(port->CreatePort(c.name));
        auto first = std::make_unique<App>(port->LinkPath());
        ASSERT_TRUE(events.WaitFor("open"));
        if (c.exclusive) {
            ASSERT_EQ(ioctl(first->fd(), TIOCEXCL), 0);
        }
        if (c.cooked) {
            termios2 t = first->Get();
            t.c_lflag |= ICANON | ECHO;
            t.c_iflag |= ICRNL;
            first->Set(t);
        }
        ASSERT_EQ(port->WriteData("stale", 5, 1000), 5);
        first.reset();
        if (c.waitForClose) {
            ASSERT_TRUE(events.WaitFor("close"));
            // Whatever the driver does after a close has been handed over by now.
            ASSERT_TRUE(pty::Driver::Instance().Settle());
            QCoreApplication::processEvents();
        }
        // The second application never touches termios.
        App second(port->LinkPath());
        ASSERT_TRUE(second.ok());
        ASSERT_TRUE(WaitUntil([&] { return events.OpenClose().size() >= 3; }));
        EXPECT_EQ(events.OpenClose(), (std::vector<std::string>{"open", "close", "open"}));
        // What the first one echoed belongs to its own session.
        char drain[64];
        while (port->ReadData(drain, sizeof drain) > 0) {
        }
        int excl = -1;
        ASSERT_EQ(ioctl(second.fd(), TIOCGEXCL, &excl), 0);
        EXPECT_EQ(excl, 0);
        const std::string fresh = "fresh\r\n";
        ASSERT_EQ(port->WriteData(fresh.data(), static_cast<int>(fresh.size()), 1000), static_cast<int>(fresh.size()));
        EXPECT_EQ(second.Read(fresh.size()), fresh);
        // No echo came back either: an echo would arrive before the application's own reply.
        ASSERT_TRUE(second.Write("end"));
        EXPECT_EQ(TakeFromPort(*port, 3), "end");
    }
}

TEST_F(VSPortTest, TheNextApplicationStartsCleanWhenRunByANormalUser) {
    // Only root may open a port that a program left locked; a normal user's driver must cope.
    if (geteuid() != 0) GTEST_SKIP() << "starts itself as a normal user, which takes root";
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", QCoreApplication::applicationFilePath(),
                            "--gtest_filter=VSPortTest.TheNextApplicationStartsClean"});
    if (!child.waitForStarted(Scaled(5000))) GTEST_SKIP() << "setpriv is not available";
    ASSERT_TRUE(WaitUntil([&] { return child.state() == QProcess::NotRunning; }, 60000));
    const std::string out = child.readAll().toStdString();
    if (out.find("[==========] Running") == std::string::npos)
        GTEST_SKIP() << "this binary cannot run as a normal user here: " << out;
    EXPECT_EQ(child.exitCode(), 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
}

TEST_F(VSPortTest, AllByteValuesPassBothWaysWithoutTermios) {
    auto port = Make();
    App app(port->LinkPath());
    ASSERT_TRUE(rec.WaitFor("open"));
    const std::string all = AllBytes() + AllBytes();
    ASSERT_EQ(port->WriteData(all.data(), static_cast<int>(all.size()), 1000), static_cast<int>(all.size()));
    EXPECT_EQ(app.Read(all.size()), all);
    ASSERT_TRUE(app.Write(all));
    EXPECT_EQ(TakeFromPort(*port, all.size()), all);
}

TEST_F(VSPortTest, FourMegabytesEachWayAtOnceWithSlowReaders) {
    auto port = Make();
    App app(port->LinkPath());
    ASSERT_TRUE(rec.WaitFor("open"));
    constexpr size_t kSize = 4 << 20;
    const std::string up = Pattern(kSize, 1), down = Pattern(kSize, 2);
    std::string gotUp, gotDown;
    std::atomic<size_t> upDone{0}, downDone{0};
    std::atomic<int> shortWrites{0};

    std::thread appWriter([&] { app.Write(up, 30000); });
    std::thread portWriter([&] {
        for (size_t off = 0; off < kSize;) {
            const int n = static_cast<int>(std::min<size_t>(16384, kSize - off));
            const int w = port->WriteData(down.data() + off, n, Scaled(10000));
            if (w != n) ++shortWrites;
            if (w <= 0) return;
            off += static_cast<size_t>(w);
        }
    });
    std::thread appReader([&] {
        // Slow: small reads with pauses, so the port's writes must wait for room.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(30000));
        char buf[4096];
        while (gotDown.size() < kSize && std::chrono::steady_clock::now() < deadline) {
            pollfd p{app.fd(), POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t r = read(app.fd(), buf, sizeof buf);
            if (r > 0) gotDown.append(buf, static_cast<size_t>(r));
            downDone = gotDown.size();
            if (gotDown.size() % (256 * 1024) < 4096) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::thread portReader([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(30000));
        char buf[4096];
        while (gotUp.size() < kSize && std::chrono::steady_clock::now() < deadline) {
            if (!port->WaitForActivity(100)) continue;
            const int r = port->ReadData(buf, sizeof buf);
            gotUp.append(buf, static_cast<size_t>(std::max(r, 0)));
            upDone = gotUp.size();
            if (gotUp.size() % (256 * 1024) < 4096) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // Meanwhile the main thread reads the port's properties and handles its events, while the
    // application changes its speed.
    int baud = 9600;
    WaitUntil(
        [&] {
            if (rec.Count("baud " + std::to_string(baud)) > 0 || baud == 9600) {
                termios2 t = app.Get();
                App::Speed(t, ++baud);
                app.Set(t);
            }
            EXPECT_TRUE(port->PortOpened());
            EXPECT_GE(port->Baudrate(), 9600);
            EXPECT_EQ(port->Databits(), 8);
            EXPECT_GE(port->StopBits() + port->Parity() + port->RxCount(), 0);
            return upDone == kSize && downDone == kSize;
        },
        30000);
    appWriter.join();
    portWriter.join();
    appReader.join();
    portReader.join();
    EXPECT_GT(baud, 9601) << "speed changes were followed during the transfer";
    EXPECT_EQ(shortWrites.load(), 0);
    ASSERT_EQ(gotUp.size(), kSize);
    ASSERT_EQ(gotDown.size(), kSize);
    EXPECT_TRUE(gotUp == up);
    EXPECT_TRUE(gotDown == down);
}

TEST_F(VSPortTest, AFullReceiveBufferMakesTheApplicationWait) {
    auto port = Make();
    App app(port->LinkPath());
    ASSERT_TRUE(rec.WaitFor("open"));
    // Nobody reads the port: the application's writes must stall instead of bytes being lost.
    const std::string block = Pattern(4096, 3);
    std::string written;
    bool stalled = false;
    while (!stalled && written.size() < (4u << 20)) {
        const ssize_t r = write(app.fd(), block.data(), block.size());
        if (r > 0) {
            written.append(block.data(), static_cast<size_t>(r));
            continue;
        }
        ASSERT_EQ(errno, EAGAIN);
        pollfd p{app.fd(), POLLOUT, 0};
        stalled = poll(&p, 1, Scaled(300)) == 0;
    }
    ASSERT_TRUE(stalled) << written.size() << " bytes went in without a reader";
    EXPECT_EQ(TakeFromPort(*port, written.size()), written);
    ASSERT_TRUE(app.Write("more"));
    EXPECT_EQ(TakeFromPort(*port, 4), "more");
}

TEST_F(VSPortTest, WriteDataNeverWritesToAClosedPort) {
    auto port = Make();
    EXPECT_EQ(port->WriteData("x", 1, 1000), 0);
    {
        App app(port->LinkPath());
        ASSERT_TRUE(rec.WaitFor("open"));
    }
    ASSERT_TRUE(rec.WaitFor("close"));
    EXPECT_EQ(port->WriteData("x", 1, 1000), 0);
    App next(port->LinkPath());
    ASSERT_TRUE(rec.WaitFor("open", 2));
    ASSERT_EQ(port->WriteData("y", 1, 1000), 1);
    EXPECT_EQ(next.Read(1), "y");
}

TEST_F(VSPortTest, AWriteWaitingForRoomEndsOnInterruptCloseOrTimeout) {
    auto port = Make();
    const std::string big = Pattern(1 << 20, 4);
    struct Case {
        const char* what;
        int timeoutMs;
        bool interrupt, close;
    };
    const Case cases[] = {
        {"interrupt", 600000, true, false},
        {"close", 600000, false, true},
        {"timeout", 200, false, false},
    };
    size_t opens = 0;
    for (const Case& c : cases) {
        auto app = std::make_unique<App>(port->LinkPath());
        ASSERT_TRUE(rec.WaitFor("open", ++opens)) << c.what;
        std::atomic<int> result{-1};
        // The application never reads, so the write has to wait for room.
        std::thread writer([&] { result = port->WriteData(big.data(), static_cast<int>(big.size()), c.timeoutMs); });
        const bool writing = WaitUntil([&] {
            pollfd p{app->fd(), POLLIN, 0};
            return poll(&p, 1, 0) == 1;
        });
        if (c.interrupt) port->Interrupt();
        if (c.close) app.reset();
        const bool ended = WaitUntil([&] { return result.load() >= 0; }, 10000);
        while (result.load() < 0) {   // a broken stop must still end the test
            port->Interrupt();
            app.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        writer.join();
        ASSERT_TRUE(writing) << c.what;
        ASSERT_TRUE(ended) << c.what;
        EXPECT_GT(result.load(), 0) << c.what;
        EXPECT_LT(result.load(), static_cast<int>(big.size())) << c.what;
        app.reset();
        ASSERT_TRUE(rec.WaitFor("close", opens)) << c.what;
    }
}

TEST_F(VSPortTest, WaitForActivityWakesForDataOpenStateAndInterrupt) {
    auto port = Make();
    EXPECT_FALSE(port->WaitForActivity(50));
    std::unique_ptr<App> app;
    auto wakesOn = [&](const std::function<void()>& cause) {
        std::atomic<int> woke{-1};
        std::thread waiter([&] { woke = port->WaitForActivity(20000) ? 1 : 0; });
        // The waiter may not be waiting yet: repeat the cause until it wakes.
        const bool ended = WaitUntil(
            [&] {
                cause();
                return WaitUntil([&] { return woke.load() >= 0; }, 100);
            },
            10000);
        waiter.join();
        return ended && woke.load() == 1;
    };
    EXPECT_TRUE(wakesOn([&] { app = app ? nullptr : std::make_unique<App>(port->LinkPath()); })) << "open state";
    EXPECT_TRUE(wakesOn([&] { port->Interrupt(); })) << "interrupt";
    // A worker checks its queue, then waits: an interrupt given in between must end that wait.
    port->Interrupt();
    EXPECT_TRUE(port->WaitForActivity(0)) << "an interrupt while no one waits is kept for the next wait";
    EXPECT_FALSE(port->WaitForActivity(0)) << "and ends that wait only";

    if (!app) app = std::make_unique<App>(port->LinkPath());
    ASSERT_TRUE(WaitUntil([&] { return port->PortOpened(); }));
    bool sent = false;
    EXPECT_TRUE(wakesOn([&] {
        if (!sent) sent = app->Write("d");
    })) << "data";
    EXPECT_TRUE(port->WaitForActivity(0)) << "data waiting counts at once";
    char buf[8];
    EXPECT_EQ(port->ReadData(buf, sizeof buf), 1);
    EXPECT_FALSE(port->WaitForActivity(0));
}

TEST_F(VSPortTest, DeletingAnOpenPortHangsUpTheApplication) {
    auto port = Make();
    App app(port->LinkPath());
    ASSERT_TRUE(rec.WaitFor("open"));
    const QString link = port->LinkPath();
    EXPECT_TRUE(port->DeletePort());
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_FALSE(port->PortOpened());
    EXPECT_EQ(port->Baudrate(), -1);
    EXPECT_EQ(port->WriteData("x", 1, 100), 0);
    pollfd p{app.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, Scaled(5000)), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    EXPECT_EQ(write(app.fd(), "x", 1), -1);
    EXPECT_EQ(Entries(dir.path()), QStringList{});
    EXPECT_TRUE(port->DeletePort()) << "nothing left to delete";
    // The object can make a port again.
    QString error;
    EXPECT_TRUE(port->CreatePort("COM5", &error)) << error.toStdString();
}

TEST_F(VSPortTest, ResetRemovesOurPortsAndStaleLinksButNothingElse) {
    auto live = Make("COM1");
    ASSERT_EQ(symlink("/dev/pts/9999", dir.file("COM2").toLocal8Bit().constData()), 0);
    Record(dir.path(), "COM2", "/dev/pts/9999", DeadProcess());
    ASSERT_EQ(symlink("/dev/pts/9998", dir.file("COM3").toLocal8Bit().constData()), 0);
    Record(dir.path(), "COM3", "/dev/pts/9998", LiveOtherProcess());
    testing::WriteFile(dir.file("COM4"), "foreign");
    Record(dir.path(), "COM4", "/dev/pts/9997", DeadProcess());   // recorded, but a file now
    ASSERT_EQ(symlink("/dev/null", dir.file("COM6").toLocal8Bit().constData()), 0);

    EXPECT_TRUE(ResetAllPorts(dir.path()));
    EXPECT_EQ(Entries(dir.path()), (QStringList{".dorvek-links", "COM3", "COM4", "COM6"}));
    EXPECT_EQ(live->PortName(), "");
    const auto records = pty::LinkRegistry(dir.path()).Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "COM3");
    EXPECT_EQ(testing::ReadFile(dir.file("COM4")), "foreign");
    QString error;
    EXPECT_TRUE(live->CreatePort("COM1", &error)) << error.toStdString();
}

TEST_F(VSPortTest, ClearingTheSystemPortsUsesTheConfiguredFolder) {
    // A relative VSPDir is taken relative to the program home.
    TempDir home;
    ASSERT_TRUE(QDir(home.path()).mkdir("ports"));
    IniStore ini(home.file("ZELK.INI"));
    ini.WriteString("GlobalSet", "VSPDir", "ports");
    struct Restore {
        QString home = GAppPath;
        IniStore* config = GConfig;
        ~Restore() {
            GAppPath = home;
            GConfig = config;
        }
    } restore;
    GAppPath = home.path() + "/";
    GConfig = &ini;
    auto port = CreateVSPort(VSPDirPath());
    rec.Attach(port.get());
    ASSERT_TRUE(port->CreatePort("COM5"));
    ASSERT_EQ(port->LinkPath(), home.file("ports/COM5"));
    App app(port->LinkPath());
    ASSERT_TRUE(rec.WaitFor("line 0 0 8"));
    ClearSystemVirtualPorts();
    EXPECT_EQ(Entries(home.file("ports")), QStringList{});
    pollfd p{app.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, Scaled(5000)), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    // The removed port's own events do not arrive afterwards.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"open", "baud 9600", "line 0 0 8"}));
}

TEST_F(VSPortTest, TheDriverIdlesAfterManyOpenCloseCycles) {
    auto port = Make();
    for (int i = 0; i < 1000; ++i) {
        const int fd = open(port->LinkPath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    ASSERT_TRUE(pty::Driver::Instance().Settle());
    // A session that starts and ends within the driver's own reset of the port may go unseen;
    // every one that is seen is an open followed by a close.
    ASSERT_TRUE(WaitUntil([&] { return !rec.events.empty() && rec.events.back() == "close"; }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(port->PortOpened());
    // How many sessions the driver catches depends on how busy the machine is; at least one.
    EXPECT_GE(rec.Count("open"), 1u);
    EXPECT_LE(rec.Count("open"), 1000u);
    const std::vector<std::string> sessions = rec.OpenClose();
    for (size_t i = 0; i < sessions.size(); ++i) EXPECT_EQ(sessions[i], i % 2 ? "close" : "open");
    EXPECT_EQ(rec.Count("baud 9600"), rec.Count("open"));
    const pid_t tid = pty::Driver::Instance().ThreadId();
    ASSERT_GT(tid, 0);
    auto cpu = [tid] {
        // Nanoseconds on the CPU and the number of times the thread was scheduled.
        std::istringstream in(testing::ReadFile(QString("/proc/self/task/%1/schedstat").arg(tid)));
        uint64_t run = 0, wait = 0, slices = 0;
        in >> run >> wait >> slices;
        return std::pair{run, slices};
    };
    const auto before = cpu();
    WaitUntil([] { return false; }, 500);
    const auto after = cpu();
    EXPECT_LT(after.first - before.first, 20'000'000u) << "driver thread busy while idle";
    EXPECT_LT(after.second - before.second, 20u) << "driver thread keeps waking while idle";
}

bool HavePyserial() {
    QProcess check;
    check.start("/usr/bin/python3", {"-c", "import serial"});
    return check.waitForFinished(Scaled(10000)) && check.exitCode() == 0;
}

// A program that opens the port at the speed it already has changes nothing, yet whoever
// relays the port must learn that speed: every session reports its settings after the open.
TEST_F(VSPortTest, EverySessionReportsItsLineSettingsAfterTheOpen) {
    auto port = Make();
    // One session: open at `baud`, "ping" to the port, "pong" back, close.
    auto termiosSession = [&](int baud) {
        App app(port->LinkPath());
        ASSERT_TRUE(app.ok());
        termios2 t = app.Get();
        if (static_cast<int>(t.c_ospeed) != baud) {
            App::Speed(t, baud);
            app.Set(t);
        }
        ASSERT_TRUE(app.Write("ping"));
        EXPECT_EQ(TakeFromPort(*port, 4), "ping");
        ASSERT_EQ(port->WriteData("pong", 4, 1000), 4);
        EXPECT_EQ(app.Read(4), "pong");
    };
    auto pyserialSession = [&](int baud) {
        QProcess py;
        py.setProcessChannelMode(QProcess::MergedChannels);
        py.start("/usr/bin/python3",
                 {ZELK_SOURCE_DIR "/vsport/tests/vsport_pyserial.py", port->LinkPath(), QString::number(baud)});
        ASSERT_TRUE(py.waitForStarted(Scaled(5000)));
        EXPECT_EQ(TakeFromPort(*port, 4, 10000), "ping");
        ASSERT_EQ(port->WriteData("pong", 4, 1000), 4);
        ASSERT_TRUE(WaitUntil([&] { return py.state() == QProcess::NotRunning; }, 10000));
        EXPECT_EQ(py.exitCode(), 0) << py.readAll().toStdString();
    };
    struct Case {
        const char* program;
        int baud;
    };
    // Each rate twice in a row: the second session finds the port at the rate it asks for.
    const Case cases[] = {{"termios", 9600}, {"termios", 9600}, {"termios", 4800}, {"termios", 4800},
                          {"pyserial", 9600}, {"pyserial", 9600}, {"pyserial", 19200}, {"pyserial", 19200}};
    const bool pyserial = HavePyserial();
    int rate = 9600;   // what the pseudo-terminal holds
    for (const Case& c : cases) {
        if (c.program == std::string("pyserial") && !pyserial) continue;
        SCOPED_TRACE(std::string(c.program) + " at " + std::to_string(c.baud));
        rec.events.clear();
        if (c.program == std::string("termios")) termiosSession(c.baud);
        else pyserialSession(c.baud);
        ASSERT_TRUE(rec.WaitFor("close"));
        QCoreApplication::processEvents();
        const std::string want = "baud " + std::to_string(c.baud);
        // The driver may read the settings before or after the program changes its rate.
        std::vector<std::vector<std::string>> allowed = {{"open", want, "line 0 0 8", "close"}};
        if (rate != c.baud) allowed.push_back({"open", "baud " + std::to_string(rate), "line 0 0 8", want, "close"});
        EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), rec.events) != allowed.end())
            << ::testing::PrintToString(rec.events);
        EXPECT_EQ(port->Baudrate(), c.baud);
        rate = c.baud;
    }
    EXPECT_FALSE(rec.offMainThread);
    if (!pyserial) GTEST_SKIP() << "the termios sessions passed; Debian's python3-serial is not installed";
}

TEST_F(VSPortTest, OtherOpenersComingAndGoingNeverEndTheSessionOfAProgramThatStays) {
    // `stty -F port ...` while a program has the port open: each stty opens and closes it.
    // Opens made close together may reach the driver as one event (the kernel merges identical
    // events), so counting events alone would take the next opener for a reopen.
    auto port = Make();
    const QByteArray link = port->LinkPath().toLocal8Bit();
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        Fd program(open(link.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        Fd first(open(link.constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(program.get(), 0);
        ASSERT_GE(first.get(), 0);
        ASSERT_TRUE(pty::Driver::Instance().Settle());
        const uint64_t session = port->Session();
        ASSERT_TRUE(port->PortOpened());
        first.reset();
        Fd second(open(link.constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(pty::Driver::Instance().Settle());
        EXPECT_EQ(port->Session(), session) << "the program's session ended while it had the port open";
        // Bytes for the program still reach it.
        ASSERT_EQ(port->WriteData("x", 1, Scaled(2000), session), 1);
        char c = 0;
        pollfd p{program.get(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, Scaled(2000)), 1);
        EXPECT_EQ(read(program.get(), &c, 1), 1);
        second.reset();
        program.reset();
        ASSERT_TRUE(pty::Driver::Instance().Settle());
        ASSERT_TRUE(WaitUntil([&] { return !port->PortOpened(); }));
    }
}

TEST_F(VSPortTest, AWriteForAnEndedSessionNeverReachesTheNextProgram) {
    auto port = Make();
    const uint64_t idle = port->Session();
    EXPECT_NE(idle, 0u);
    EXPECT_EQ(CreateVSPort(dir.path())->Session(), 0u) << "no port, no session";
    const std::string big = Pattern(1 << 20, 5);
    struct Case {
        const char* what;
        bool waitingForRoom;   // the write for A is still waiting when A closes
    };
    size_t sessions = 0;
    for (const Case c : {Case{"after the close", false}, Case{"while waiting for room", true}}) {
        SCOPED_TRACE(c.what);
        auto a = std::make_unique<App>(port->LinkPath());
        ASSERT_TRUE(rec.WaitFor("open", ++sessions));
        const uint64_t sessionA = port->Session();
        EXPECT_NE(sessionA, idle);
        std::atomic<int> forA{-1};
        std::thread writer;
        if (c.waitingForRoom) {
            // A never reads, so this write has to wait for room.
            writer = std::thread([&] { forA = port->WriteData(big.data(), static_cast<int>(big.size()), Scaled(20000), sessionA); });
            ASSERT_TRUE(WaitUntil([&] {
                pollfd p{a->fd(), POLLIN, 0};
                return poll(&p, 1, 0) == 1;
            }));
        }
        a.reset();
        ASSERT_TRUE(rec.WaitFor("close", sessions));
        const uint64_t closed = port->Session();
        EXPECT_NE(closed, sessionA);
        App b(port->LinkPath());
        ASSERT_TRUE(rec.WaitFor("open", ++sessions));
        const uint64_t sessionB = port->Session();
        EXPECT_NE(sessionB, sessionA);
        EXPECT_NE(sessionB, closed);
        if (c.waitingForRoom) {
            writer.join();
            EXPECT_LT(forA.load(), static_cast<int>(big.size()));
        }
        EXPECT_EQ(port->WriteData("stale", 5, 1000, sessionA), 0);
        EXPECT_EQ(port->WriteData("fresh", 5, 1000, sessionB), 5);
        // B's first bytes are its own: nothing meant for A came before them.
        EXPECT_EQ(b.Read(5), "fresh");
        pollfd p{b.fd(), POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0);
        b.Close();
        ASSERT_TRUE(rec.WaitFor("close", sessions));
    }
}

QStringList Sorted(QStringList l) {
    l.sort();
    return l;
}

// The names in the folder's record file, and the links the folder holds.
QStringList RecordedNames(const QString& dir) {
    QStringList out;
    for (const auto& r : pty::LinkRegistry(dir).Records()) out << r.name;
    return Sorted(out);
}

QStringList LinkNames(const QString& dir) {
    QStringList out;
    for (const QString& e : Entries(dir))
        if (QFileInfo(dir + "/" + e).isSymLink()) out << e;
    return Sorted(out);
}

TEST(LinkRecords, ChangesReplayInOrderOnWhatTheFileHolds) {
    const pty::ProcessId me{10, 1}, other{20, 2};
    const pty::LinkRecord a{"A", "/dev/pts/1", me}, a2{"A", "/dev/pts/2", me}, aOld{"A", "/dev/pts/9", other},
        b{"B", "/dev/pts/3", me};
    using C = pty::RecordChange;
    struct Case {
        const char* what;
        std::vector<pty::LinkRecord> file;
        std::vector<C> changes;
        std::vector<pty::LinkRecord> expect;
    };
    const std::vector<Case> cases = {
        {"add keeps the order", {b}, {{C::Add, a}}, {b, a}},
        {"an add of a record that is there adds nothing", {a, b}, {{C::Add, a}}, {a, b}},
        {"remove takes every copy, nothing else", {a, b, a}, {{C::Remove, a}}, {b}},
        {"remove of a record that is not there", {b}, {{C::Remove, a}}, {b}},
        {"made and removed in one batch: nothing", {b}, {{C::Add, a}, {C::Remove, a}}, {b}},
        {"removed and made again: there", {a, b}, {{C::Remove, a}, {C::Add, a}}, {b, a}},
        {"a replaced stale link drops the other records of its name", {aOld, b, a2}, {{C::Add, a}, {C::DropOthers, a}}, {b, a}},
        {"a record added after the drop stays", {aOld}, {{C::Add, a}, {C::DropOthers, a}, {C::Remove, a}, {C::Add, a2}}, {a2}},
        {"a record dropped before it was added again stays", {a2}, {{C::DropOthers, a}, {C::Add, a2}}, {a2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<pty::LinkRecord> all = c.file, oneByOne = c.file;
        pty::ApplyChanges(all, c.changes);
        for (const C& change : c.changes) pty::ApplyChanges(oneByOne, {change});
        EXPECT_EQ(all, c.expect);
        EXPECT_EQ(oneByOne, c.expect);
        pty::RecordSet set(c.file);
        for (const C& change : c.changes) set.Apply(change);
        std::vector<pty::LinkRecord> named;
        for (const auto& r : c.expect)
            if (r.name == "A") named.push_back(r);
        EXPECT_EQ(set.Named("A"), named);
    }
}

TEST_F(VSPortTest, ABatchRecordsNewLinksAtOnceAndTheRestWhenTheOutermostBatchEnds) {
    // A stale link of an earlier run, replaced inside the batch, and a record of another
    // instance that is made while the batch runs: both must survive the batch's one write.
    ASSERT_EQ(symlink("/dev/pts/9999", dir.file("S1").toLocal8Bit().constData()), 0);
    Record(dir.path(), "S1", "/dev/pts/9999", DeadProcess());
    const pty::ProcessId other = LiveOtherProcess();
    testing::WriteFile(dir.file("B9"), "foreign");

    std::vector<std::unique_ptr<VSPort>> ports;
    {
        VSPortBatch outer;
        {
            VSPortBatch inner;
            for (const QString name : {"B0", "B1", "B2", "B3", "S1"}) ports.push_back(Make(name));
        }
        // A failed create inside the batch leaves nothing either.
        QString error;
        EXPECT_FALSE(CreateVSPort(dir.path())->CreatePort("B9", &error));
        ports[1]->DeletePort();
        ports[3].reset();
        Record(dir.path(), "O1", "/dev/pts/9998", other);
        // A crash now leaves only links that the next run knows as its own.
        const QStringList recorded = RecordedNames(dir.path());
        EXPECT_TRUE(recorded.contains("O1"));
        for (const QString& link : LinkNames(dir.path())) EXPECT_TRUE(recorded.contains(link)) << link.toStdString();
        EXPECT_EQ(QFileInfo(dir.file("S1")).symLinkTarget(), ports[4]->DevicePath());
    }
    EXPECT_EQ(RecordedNames(dir.path()), (QStringList{"B0", "B2", "O1", "S1"}));
    EXPECT_EQ(LinkNames(dir.path()), (QStringList{"B0", "B2", "S1"}));
    for (const auto& r : pty::LinkRegistry(dir.path()).Records()) {
        if (r.name == "O1") {
            EXPECT_EQ(r.owner, other);
            continue;
        }
        EXPECT_EQ(r.owner, pty::SelfProcess()) << r.name.toStdString();
        EXPECT_EQ(QFileInfo(dir.file(r.name)).symLinkTarget(), r.target) << r.name.toStdString();
    }

    // Outside a batch every change is recorded at once.
    ports[0]->DeletePort();
    EXPECT_EQ(RecordedNames(dir.path()), (QStringList{"B2", "O1", "S1"}));
    ports.push_back(Make("C1"));
    EXPECT_EQ(RecordedNames(dir.path()), (QStringList{"B2", "C1", "O1", "S1"}));

    // A batch that ends early (here: an exception) still records exactly the links that exist.
    try {
        VSPortBatch batch;
        for (int i = 0;; ++i) {
            ports.push_back(Make(QString("E%1").arg(i)));
            if (i == 2) throw std::runtime_error("gave up half-way");
        }
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(RecordedNames(dir.path()), (QStringList{"B2", "C1", "E0", "E1", "E2", "O1", "S1"}));

    // Resetting in a batch removes ours, keeps the other instance's, and writes the file once.
    {
        VSPortBatch batch;
        EXPECT_TRUE(ResetAllPorts(dir.path()));
        EXPECT_EQ(RecordedNames(dir.path()), QStringList{"O1"});
    }
    EXPECT_EQ(LinkNames(dir.path()), QStringList{});
    EXPECT_EQ(RecordedNames(dir.path()), QStringList{"O1"});
}

TEST_F(VSPortTest, OutOfDescriptorsFailsAtOnceSaysSoAndLeavesNothing) {
    // The limit is lowered in a child process of its own (a fresh driver, nothing shared).
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ZELK_VSPORT_FD_CHILD", "1");
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=VSPortTest.OutOfDescriptorsChild"});
    ASSERT_TRUE(child.waitForStarted(Scaled(5000)));
    ASSERT_TRUE(WaitUntil([&] { return child.state() == QProcess::NotRunning; }, 30000));
    const std::string out = child.readAll().toStdString();
    EXPECT_EQ(child.exitCode(), 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
    EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

// Counts open descriptors without opening one (there may be none left).
int DescriptorsBelow(rlim_t limit) {
    int n = 0;
    for (int fd = 0; fd < static_cast<int>(limit); ++fd) n += fcntl(fd, F_GETFD) != -1;
    return n;
}

TEST_F(VSPortTest, OutOfDescriptorsChild) {
    if (!qEnvironmentVariableIsSet("ZELK_VSPORT_FD_CHILD"))
        GTEST_SKIP() << "runs as the child of OutOfDescriptorsFailsAtOnceSaysSoAndLeavesNothing";
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Restore {
        rlimit lim;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &lim); }
    } restore{saved};

    for (const bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "in a batch" : "one by one");
        rlimit low = saved;
        // New descriptors take the lowest free numbers: a few are left below the limit.
        low.rlim_cur = static_cast<rlim_t>(OpenFdCount() + 24);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        std::vector<std::unique_ptr<VSPort>> ports;
        std::vector<int> spent;   // descriptors taken to leave none free at all
        {
            auto batch = batched ? std::make_unique<VSPortBatch>() : nullptr;
            // The last descriptors fail at one step of the creation; then none is left at all.
            for (int round = 0; round < 2; ++round) {
                QString error;
                std::unique_ptr<VSPort> port;
                for (int i = 0; i < 64; ++i) {
                    port = CreateVSPort(dir.path());
                    if (!port->CreatePort(QString("F%1").arg(ports.size()), &error)) break;
                    EXPECT_EQ(port->LastCreateError(), 0);
                    ports.push_back(std::move(port));
                }
                ASSERT_TRUE(port) << "the limit was never reached";
                const int fds = DescriptorsBelow(low.rlim_cur);
                EXPECT_FALSE(port->CreatePort("FX", &error));
                EXPECT_EQ(port->LastCreateError(), EMFILE) << error.toStdString();
                EXPECT_TRUE(error.contains(QString::fromLocal8Bit(strerror(EMFILE)))) << error.toStdString();
                EXPECT_EQ(port->PortName(), "");
                EXPECT_EQ(DescriptorsBelow(low.rlim_cur), fds);
                const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (fd >= 0) spent.push_back(fd);
            }
        }
        // The batch ended while no descriptor was free: its record was written all the same.
        for (int fd : spent) close(fd);
        EXPECT_GT(ports.size(), 2u);
        QStringList names;
        for (const auto& p : ports) names << p->PortName();
        EXPECT_EQ(LinkNames(dir.path()), Sorted(names));
        EXPECT_EQ(RecordedNames(dir.path()), Sorted(names));
        ports.back()->DeletePort();
        QString error;
        EXPECT_TRUE(ports.back()->CreatePort("F-again", &error)) << error.toStdString();
        EXPECT_EQ(ports.back()->LastCreateError(), 0);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        ports.clear();
        EXPECT_EQ(Entries(dir.path()), QStringList{});
    }
}

TEST_F(VSPortTest, AnIdlePortHoldsItsMasterAndNothingElse) {
    const size_t held = pty::ByteRing::BytesHeld();
    const int fds = OpenFdCount();
    std::vector<std::unique_ptr<VSPort>> ports;
    for (int i = 0; i < 16; ++i) ports.push_back(Make(QString("I%1").arg(i)));
    EXPECT_EQ(OpenFdCount() - fds, 16) << "one descriptor per port";
    EXPECT_EQ(pty::ByteRing::BytesHeld(), held) << "no receive buffer before data flows";

    VSPort& port = *ports[0];
    {
        App app(port.LinkPath());
        ASSERT_TRUE(rec.WaitFor("open"));
        EXPECT_EQ(pty::ByteRing::BytesHeld(), held) << "an open port without data needs no buffer";
        // The program's last words, written just before it closes.
        ASSERT_TRUE(app.Write("last words"));
    }
    ASSERT_TRUE(rec.WaitFor("close"));
    EXPECT_GT(pty::ByteRing::BytesHeld(), held) << "unread bytes keep the buffer after the close";
    EXPECT_EQ(TakeFromPort(port, 10), "last words");
    EXPECT_EQ(pty::ByteRing::BytesHeld(), held) << "read: the buffer is given back";

    // A write that had to wait for room leaves a wake-up descriptor behind, nothing more.
    App app(port.LinkPath());
    ASSERT_TRUE(rec.WaitFor("open", 2));
    const std::string big = Pattern(1 << 20, 6);
    EXPECT_LT(port.WriteData(big.data(), static_cast<int>(big.size()), 50), static_cast<int>(big.size()));
    EXPECT_EQ(OpenFdCount() - fds, 16 + 1 + 1);   // the application's descriptor and the wake-up
    app.Close();
    ASSERT_TRUE(rec.WaitFor("close", 2));
    ports.clear();
    EXPECT_EQ(OpenFdCount(), fds);
    EXPECT_EQ(pty::ByteRing::BytesHeld(), held);
}

}  // namespace
}  // namespace zelk
