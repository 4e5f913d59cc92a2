// Discovery across a real link: two network namespaces of the test's own joined by a veth
// pair, with no default route. devsim answers searches in one; the search side (muster_probe)
// runs in the other and broadcasts to the link's subnet broadcast address. Root only.
#include "testing/testsupport.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using zelk::testing::ReadFile;
using zelk::testing::TempDir;
using zelk::testing::WaitUntil;

namespace {

// Runs `command` through the shell; its output (stdout and stderr) and exit code.
int Shell(const std::string& command, std::string* output = nullptr) {
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    if (output) *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two namespaces "a" and "b" joined by veth ends with 10.213.7.1/24 (a) and 10.213.7.2/24 (b).
// Everything it made goes with it, also when a step failed.
class NamespacePair {
public:
    NamespacePair() {
        const std::string id = std::to_string(::getpid());
        a = "zdisc-a-" + id;
        b = "zdisc-b-" + id;
        vethA = "zda" + id;
        vethB = "zdb" + id;
    }
    ~NamespacePair() {
        // Deleting a namespace deletes the veth end inside it, and with it the pair.
        for (const std::string& ns : made_) Shell("ip netns del " + ns);
    }
    // Empty on success, else the failing command and its output.
    std::string Create() {
        for (const std::string& ns : {a, b}) {
            if (std::string why = Step("ip netns add " + ns); !why.empty()) return why;
            made_.push_back(ns);
        }
        const std::vector<std::string> steps = {
            "ip -n " + a + " link add " + vethA + " type veth peer name " + vethB + " netns " + b,
            "ip -n " + a + " addr add 10.213.7.1/24 brd + dev " + vethA,
            "ip -n " + b + " addr add 10.213.7.2/24 brd + dev " + vethB,
            "ip -n " + a + " link set lo up",
            "ip -n " + b + " link set lo up",
            "ip -n " + a + " link set " + vethA + " up",
            "ip -n " + b + " link set " + vethB + " up",
        };
        for (const std::string& s : steps)
            if (std::string why = Step(s); !why.empty()) return why;
        return {};
    }
    std::string a, b, vethA, vethB;

private:
    static std::string Step(const std::string& command) {
        std::string out;
        return Shell(command, &out) == 0 ? std::string() : command + ": " + out;
    }
    std::vector<std::string> made_;
};

// A process of the test's own, killed by its PID when the test ends.
class Child {
public:
    explicit Child(const std::vector<std::string>& args, const std::string& log) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

TEST(DiscoveryNamespaces, SearchListsEachDeviceOnceAndConfigureReachesTheDevice) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (Shell("ip netns list") != 0) GTEST_SKIP() << "\"ip netns\" is not available";

    NamespacePair ns;
    const std::string made = ns.Create();
    if (!made.empty()) GTEST_SKIP() << "cannot make the namespaces: " << made;

    // Nothing may leave the machine: the destination must go out by the test's own veth, and
    // the namespace has no default route for anything else.
    std::string route;
    ASSERT_EQ(Shell("ip -n " + ns.b + " route get 10.213.7.255", &route), 0) << route;
    ASSERT_NE(route.find("dev " + ns.vethB), std::string::npos) << route;
    ASSERT_EQ(Shell("ip -n " + ns.b + " route show default", &route), 0);
    ASSERT_EQ(route, "");

    TempDir dir;
    const std::string record = dir.str() + "/record", ready = dir.str() + "/ready";
    Child devsim({"/usr/sbin/ip", "netns", "exec", ns.a, ZELK_RUNTIME_DIR "/devsim", "--record", record,
                  "--ready-file", ready,
                  "--disc-device", "name=BETA,mac=02-00-00-00-00-0B,ip=10.213.7.1,mask=255.255.255.0,mode=2,ports=1,repeat=2",
                  "--disc-device", "name=ALPHA,mac=02-00-00-00-00-0A,ip=10.213.7.1,mask=255.255.255.0,mode=1,ports=4,fw=V3.2",
                  "--discovery", "0.0.0.0:6799"},
                 dir.str() + "/devsim.log");
    ASSERT_TRUE(devsim.started());
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(QString::fromStdString(ready)); }))
        << ReadFile(dir.file("devsim.log"));

    QDir().mkpath(dir.file("home"));
    zelk::testing::WriteFile(dir.file("home/ZELK.INI"),
                             "[GlobalSet]\nendevscan=1\nScanDevPort=6799\nScanDevAddr=10.213.7.255\n");
    std::string probe;
    const int rc = Shell("ip netns exec " + ns.b + " " ZELK_RUNTIME_DIR "/muster_probe " + dir.str() + "/home 3", &probe);
    EXPECT_EQ(rc, 0) << probe;

    // BETA answered twice: three replies, two devices, in name order; again after the second
    // search.
    for (const char* line : {"open 6799\n", "search 1 devices=2 replies=3\n", "search 2 devices=2 replies=6\n",
                             "device ALPHA 10.213.7.1 02-00-00-00-00-0A Server 4\n",
                             "device BETA 10.213.7.1 02-00-00-00-00-0B Client 1\n", "config sent\n"})
        EXPECT_NE(probe.find(line), std::string::npos) << line << "in:\n" << probe;
    EXPECT_LT(probe.find("device ALPHA"), probe.find("device BETA")) << probe;

    // The default device password went with the command; the record shows only its length.
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(QString::fromStdString(record)).find("config") != std::string::npos; }));
    const std::string rec = ReadFile(QString::fromStdString(record));
    EXPECT_NE(rec.find("disc 6799 search from 10.213.7.2:6799"), std::string::npos) << rec;
    EXPECT_NE(rec.find("disc 6799 config mac=02-00-00-00-00-0A ip=10.213.7.77 mask=255.255.255.0 gateway=0.0.0.0 "
                       "host=NEWID password-bytes=5"),
              std::string::npos)
        << rec;
    EXPECT_EQ(rec.find("qupel"), std::string::npos);
    EXPECT_EQ(ReadFile(dir.file("home/ZELK.INI")).find("DefDevPassword=qupel") != std::string::npos, true)
        << "the default password is written back";
}

}  // namespace
