// `dorvek status` against the running program, and its socket against what a crashed run, a
// stranger's file or an account outside the group leave or ask.

#include "status/statussocket.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/serialpeer.h"
#include "testing/testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace {

using namespace zelk::peers;
using namespace zelk::e2e;

// `code` stays -1 when the command didn't start, didn't end in time or was ended by a signal, so
// it can't be mistaken for a real exit code.
struct Ran {
    int code = -1;
    std::string out;
};

// Runs `dorvek ARGS` and collects stdout (stderr appended).
Ran RunDorvek(const std::vector<std::string>& args, const ScratchDir& dir) {
    Child c;
    std::vector<std::string> argv = {kDorvek};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string log = dir.file("cmd.log");
    // Child appends to its log file. Without this, a second run's JSON would land behind the first
    // one's and no longer parse.
    unlink(log.c_str());
    Ran r;
    if (!c.Start(argv, log)) return r;
    const auto status = c.WaitExit(Scaled(15000));
    // The exit code means something only after a normal end. A command still running at the
    // deadline has no status, and the destructor of `c` kills it.
    r.code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    r.out = ReadText(log);
    return r;
}

// Text that isn't JSON, or has no such member, gives an empty array rather than an error, so
// callers check the size before they index.
QJsonArray Mappings(const std::string& json) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(json)).object().value("mappings").toArray();
}

// One scratch folder per test serves as runtime folder, as parent of the dorvek home and as the
// place for command output. The variable is set in the test's own environment, so both the
// long-running dorvek and each short status command inherit it and look in the same folder.
class StatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The runtime folder of these runs: reachable by other accounts, as /run/dorvek is.
        chmod(dir.path().c_str(), 0755);
        setenv("DORVEK_RUNTIME_DIR", dir.path().c_str(), 1);
    }
    void TearDown() override { unsetenv("DORVEK_RUNTIME_DIR"); }
    ScratchDir dir{"zelk-e2e-status"};
};

TEST_F(StatusTest, ReportsTheRunningMappingsWithTrafficAndOpenPorts) {
    if (!HavePySerial()) GTEST_SKIP() << "needs /usr/bin/python3 with python3-serial";
    DevSim devsim(kDevsim);
    ASSERT_TRUE(devsim.Start({"--echo", "0"}, Scaled(10000))) << devsim.Log();
    DorvekHome dorvek(kDorvek, dir.path() + "/home");
    dorvek.Add({"ttyST0", devsim.Port(0)});
    // Nothing listens on this port, yet the mapping must still be listed, as the second entry.
    dorvek.Add({"ttyST1", FreeLoopbackPort()});   // a device that is not there
    const std::vector<std::string> status = {"status", "--json", "--home", dorvek.home()};

    // Asked before the start: no running program is exit code 3 with a message, distinct from the
    // 0 of a report.
    Ran r = RunDorvek(status, dir);
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_NE(r.out.find("not running"), std::string::npos) << r.out;

    ASSERT_TRUE(dorvek.Start(Scaled(15000))) << dorvek.Log();
    // Start waits only for the port links, which says nothing about the status socket, so the
    // command is repeated until it gets an answer.
    ASSERT_TRUE(WaitFor([&] { return RunDorvek(status, dir).code == 0; }, Scaled(10000))) << dorvek.Log();
    r = RunDorvek(status, dir);
    QJsonArray m = Mappings(r.out);
    ASSERT_EQ(m.size(), 2) << r.out;
    EXPECT_EQ(m[0].toObject().value("name").toString(), "ttyST0");
    EXPECT_EQ(m[0].toObject().value("endpoint").toString(), QString("127.0.0.1:%1").arg(devsim.Port(0)));
    EXPECT_FALSE(m[0].toObject().value("open").toBool());

    SerialPeer peer;
    ASSERT_PRED1(Ok, peer.Ask("open " + dorvek.Link("ttyST0") + " 115200"));
    ASSERT_EQ(peer.Ask(Exchange(5000, 3, 10000)), "ok 5000");
    // The echo returns every byte, so one exchange of 5000 must show as exactly 5000 in both
    // directions. `m` is captured by reference, which leaves the last report for the failure
    // message; its size is tested first, so a failed command just means another try.
    const bool counted = WaitFor(
        [&] {
            m = Mappings(RunDorvek(status, dir).out);
            return m.size() == 2 && m[0].toObject().value("open").toBool() &&
                   m[0].toObject().value("bytesToNetwork").toInteger() == 5000 &&
                   m[0].toObject().value("bytesToPort").toInteger() == 5000;
        },
        Scaled(10000));
    EXPECT_TRUE(counted) << QJsonDocument(m).toJson().toStdString();
    // Traffic on the first port must not mark the second one as open.
    EXPECT_FALSE(m[1].toObject().value("open").toBool());

    // Without --json the same command prints text for people, so only fragments of it are checked.
    r = RunDorvek({"status", "--home", dorvek.home()}, dir);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("ttyST0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" open "), std::string::npos) << r.out;

    // An account outside the group gets a refusal with the reason, not the report.
    const std::string socket = zelk::StatusSocketPath(QString::fromStdString(dir.path()), QString::fromStdString(dorvek.home() + "/")).toStdString();
    ASSERT_TRUE(Exists(socket)) << socket;
    // The child answers with a number: 0 only if the request failed and the reason names the
    // group. A failure for some other reason, such as a socket that can't be reached, gives 1 and
    // fails the test.
    EXPECT_EQ(zelk::testing::RunInChild(true, [&] {
                  QByteArray reply;
                  QString why;
                  const bool ok = zelk::RequestStatus(QString::fromStdString(socket), reply, &why);
                  return !ok && why.contains("group dialout") ? 0 : 1;
              }),
              0);
    ASSERT_PRED1(Ok, peer.Ask("close"));
}

// Follows one socket path through a killed run, a restart, a clean stop and then two foreign
// entries in its place. No device is needed, since only the status side is looked at.
TEST_F(StatusTest, ACrashedRunsSocketIsReplacedAStrangersFileOrLinkIsLeftAlone) {
    DorvekHome dorvek(kDorvek, dir.path() + "/home");
    dorvek.Add({"ttyST2", FreeLoopbackPort()});
    const std::vector<std::string> status = {"status", "--json", "--home", dorvek.home()};
    const std::string socket = zelk::StatusSocketPath(QString::fromStdString(dir.path()), QString::fromStdString(dorvek.home() + "/")).toStdString();

    ASSERT_TRUE(dorvek.Start(Scaled(15000))) << dorvek.Log();
    ASSERT_TRUE(WaitFor([&] { return RunDorvek(status, dir).code == 0; }, Scaled(10000))) << dorvek.Log();
    // SIGKILL can't be caught, so the program has no chance to remove its socket. The wait after
    // it makes sure the process is gone before the leftover is examined.
    dorvek.child().Signal(SIGKILL);
    dorvek.child().WaitExit(Scaled(5000));
    ASSERT_TRUE(Exists(socket)) << "the crashed run left its socket";
    // A leftover socket file with nobody behind it must read as not running, the same code 3 as
    // with no file.
    EXPECT_EQ(RunDorvek(status, dir).code, 3);

    // The new run has to take over the very path the killed one left occupied; status code 0 shows
    // that it answers there.
    ASSERT_TRUE(dorvek.Start(Scaled(15000))) << dorvek.Log();
    EXPECT_TRUE(WaitFor([&] { return RunDorvek(status, dir).code == 0; }, Scaled(10000))) << dorvek.Log();
    ASSERT_TRUE(ExitedCleanly(dorvek.Stop(Scaled(15000)))) << dorvek.Log();
    EXPECT_FALSE(Exists(socket)) << "a clean end removes it";

    // Not ours: a link (never followed) and a plain file stay as they are; the run goes on.
    const std::string target = dir.file("precious");
    ASSERT_TRUE(WriteText(target, "keep"));
    for (bool link : {true, false}) {
        SCOPED_TRACE(link ? "link" : "file");
        // Clears what the previous round left. In the second round that is the link itself; unlink
        // doesn't follow it, so the target survives.
        unlink(socket.c_str());
        if (link) ASSERT_EQ(symlink(target.c_str(), socket.c_str()), 0);
        else ASSERT_TRUE(WriteText(socket, "mine"));
        ASSERT_TRUE(dorvek.Start(Scaled(15000))) << dorvek.Log();
        EXPECT_TRUE(WaitFor([&] { return dorvek.Log().find("no status socket") != std::string::npos; }, Scaled(10000)))
            << dorvek.Log();
        // The stop is part of the check: the cleanup that removed the program's own socket above
        // must spare an entry it didn't make.
        ASSERT_TRUE(ExitedCleanly(dorvek.Stop(Scaled(15000)))) << dorvek.Log();
        struct stat st{};
        // lstat looks at the entry itself, where stat would follow the link and report the plain
        // file behind it.
        ASSERT_EQ(lstat(socket.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), link);
        // Unchanged text shows that nothing was written through the link.
        EXPECT_EQ(ReadText(target), "keep");
    }
}

}  // namespace
