/*
 * Checks how serial port names are recognised, deleted and handed out, using a real folder of
 * entries rather than mocks. The fixture swaps the global home path and settings store for scratch
 * ones and puts them back after each test. Tests fill the port folder with links to
 * pseudo-terminals, plain files, folders and, where permitted, device nodes, then ask about them
 * by bare name. Closing a pseudo-terminal's master makes its slave path vanish while the link
 * stays, which is how a port that has gone away is staged.
 */
#include "core/globals.h"
#include "core/settings.h"
#include "core/sysports.h"
#include "testing/testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace zelk;
using zelk::testing::ReadFile;
using zelk::testing::TempDir;
using zelk::testing::WriteFile;

namespace {

// A pseudo-terminal kept open for the test; its slave path.
class Pty {
public:
    Pty() {
        // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal. If
        // any step fails, slave_ stays empty.
        fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // ptsname returns a static buffer that the next call may overwrite, so the path is copied
        // at once.
        if (fd_ >= 0 && grantpt(fd_) == 0 && unlockpt(fd_) == 0) slave_ = QString::fromLatin1(ptsname(fd_));
    }
    ~Pty() { Close(); }
    void Close() {
        // Resetting fd_ lets a test close early and the destructor run later without closing a
        // descriptor number that has since been reused.
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    const QString& slave() const { return slave_; }

private:
    int fd_ = -1;
    QString slave_;
};

// A throw-away home whose settings point VSPDir at a scratch folder.
class SystemPorts : public ::testing::Test {
protected:
    void SetUp() override {
        savedHome_ = GAppPath;
        savedConfig_ = GConfig;
        GAppPath = home_.path() + "/";
        vspDir_ = home_.file("vsp");
        QDir().mkpath(vspDir_);
        GConfig = new IniStore(home_.file("ZELK.INI"));
        GConfig->WriteString("GlobalSet", "VSPDir", "vsp");  // relative: below the home
        // Stands after the swap of the globals: gtest runs TearDown even when this assertion
        // fails, so they are still put back.
        ASSERT_TRUE(pty_.slave().startsWith("/dev/pts/"));
    }
    void TearDown() override {
        // The store goes while its folder still exists, since home_ is destroyed only after
        // TearDown.
        delete GConfig;
        GConfig = savedConfig_;
        GAppPath = savedHome_;
    }
    QString Entry(const QString& name) const { return vspDir_ + "/" + name; }
    void Link(const QString& name, const QString& target) { ASSERT_TRUE(QFile::link(target, Entry(name))); }
    // exists() follows links and is false for a dangling one, so isSymLink() is needed to see a
    // link whose target is gone.
    bool Present(const QString& name) const { return QFileInfo(Entry(name)).exists() || QFileInfo(Entry(name)).isSymLink(); }
    void SetVSP(const QStringList& lines) {
        // Erasing first keeps keys of an earlier call from lingering; SetVSP({}) therefore empties
        // the section.
        GConfig->EraseSection("VSP");
        for (const QString& l : lines) {
            // Splits at the first '=': "COM9=" gives key COM9 with an empty value.
            const int eq = l.indexOf('=');
            GConfig->WriteString("VSP", l.left(eq), l.mid(eq + 1));
        }
    }
    // A character device node of a tty (needs the right to make nodes).
    bool MakeTtyNode(const QString& name) {
        // False when the process lacks the privilege, so callers make their COM7 checks depend on
        // the result.
        return mknod(QFile::encodeName(Entry(name)).constData(), S_IFCHR | 0600, makedev(5, 0)) == 0;
    }

    TempDir home_;
    QString vspDir_;
    Pty pty_;
    QString savedHome_;
    IniStore* savedConfig_ = nullptr;
};

}  // namespace

TEST_F(SystemPorts, OnlyTtysAndLinksToTtysCount) {
    Pty second;
    Link("COM1", pty_.slave());
    Link("vcom2", second.slave());
    WriteFile(Entry("COM3"), "plain file\n");
    // A character device that is not a terminal, so the kind of node alone must not be enough.
    Link("COM4", "/dev/null");
    Link("COM6", "/dev/pts/1048000");  // dangling
    Link("COM8", Entry("COM1"));        // a link to a link to a pty
    QDir().mkpath(Entry("COM9"));
    const bool node = MakeTtyNode("COM7");

    // Filled beforehand to show that found ports are added after what the caller already has.
    QStringList list{"earlier"};
    EXPECT_TRUE(GetSystemComPorts(list));
    EXPECT_EQ(list.first(), "earlier");
    // The folder holds "COM1" and "vcom2", yet "com1" and "VCOM2" must match too: lookup ignores
    // case. The single query and the listing have to agree on each name.
    struct Case {
        const char* name;
        bool port;
    } cases[] = {
        {"COM1", true}, {"com1", true},  {"VCOM2", true}, {"COM3", false}, {"COM4", false},
        {"COM6", false}, {"COM8", true}, {"COM9", false}, {"COM5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsSystemComPort(c.name), c.port);
        EXPECT_EQ(list.contains(c.name, Qt::CaseInsensitive), c.port);
    }
    if (node) {
        EXPECT_TRUE(IsSystemComPort("COM7"));
    }

    // Kernel serial ttys with a device behind them count by their kernel name.
    for (const QString& n : QDir("/sys/class/tty").entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        const bool serial = QFileInfo::exists("/sys/class/tty/" + n + "/device");
        // Names that also exist in the scratch folder are left out, because there the entry could
        // decide the answer instead of the kernel's device.
        if (!QFileInfo::exists(vspDir_ + "/" + n)) {
            EXPECT_EQ(IsSystemComPort(n), serial) << n.toStdString();
        }
    }
}

TEST_F(SystemPorts, APortThatGoesAwayIsNoLongerReported) {
    Pty gone;
    Link("COM1", gone.slave());
    EXPECT_TRUE(IsSystemComPort("COM1"));
    // The link itself stays in the folder; the second answer can only change if the target is
    // looked at again on each call.
    gone.Close();
    EXPECT_FALSE(IsSystemComPort("COM1"));
}

TEST_F(SystemPorts, NamesThatAreNotPlainAreNeverPaths) {
    WriteFile(home_.file("outside"), "keep\n");
    Link("COM1", pty_.slave());
    // This target is a genuine pseudo-terminal, so "../ptyoutside" passes any check of what it
    // points to. Only refusing the name itself keeps the link from being reported or deleted.
    QFile::link(pty_.slave(), home_.file("ptyoutside"));
    // The variants of COM1 with a slash, newline or space at the end must not be trimmed into the
    // existing COM1, which has to survive the loop.
    const char* names[] = {"", "..", ".", "../ptyoutside", "../outside", "a/b", "COM1/", "/dev/ttyS0",
                           "COM1\n", "C\x01M1", "COM1 "};
    for (const char* n : names) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(IsSystemComPort(QString::fromUtf8(n)));
        EXPECT_FALSE(DeleteSystemComPort(QString::fromUtf8(n)));
    }
    EXPECT_EQ(ReadFile(home_.file("outside")), "keep\n");
    EXPECT_TRUE(QFileInfo(home_.file("ptyoutside")).isSymLink());
    EXPECT_TRUE(Present("COM1"));
}

TEST_F(SystemPorts, DeleteRemovesOnlyLinksToPseudoTerminals) {
    Link("COM1", pty_.slave());
    Link("COM2", "/dev/pts/1048000");                  // its pty is gone
    // The surplus "../" steps stop at the root, so this resolves to /dev/pts/1048001. The target
    // has to be resolved from the link's folder before it is recognised, and as text, since
    // nothing exists there to open.
    Link("COM3", "../../../../../../../dev/pts/1048001");  // relative, gone too
    WriteFile(Entry("COM4"), "plain file\n");
    Link("COM5", "/dev/null");
    Link("COM6", Entry("COM4"));
    const bool node = MakeTtyNode("COM7");
    QDir().mkpath(Entry("COM8"));

    // `result` is true when the name is free afterwards: COM9 never existed and still counts as
    // success. COM6 is a link, but to a plain file, so it is refused.
    struct Case {
        const char* name;
        bool result;
        bool remains;
    } cases[] = {
        {"COM1", true, false}, {"COM2", true, false}, {"COM3", true, false}, {"COM4", false, true}, {"COM5", false, true},
        {"COM6", false, true}, {"COM8", false, true}, {"COM9", true, false},  // nothing there
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DeleteSystemComPort(c.name), c.result);
        EXPECT_EQ(Present(c.name), c.remains);
    }
    if (node) {
        // A terminal node counts as a port for IsSystemComPort, but deletion is limited to links.
        EXPECT_FALSE(DeleteSystemComPort("COM7"));
        EXPECT_TRUE(Present("COM7"));
    }
    EXPECT_EQ(ReadFile(Entry("COM4")), "plain file\n");
    // Deleting COM1 took the link away, not the terminal behind it.
    EXPECT_TRUE(QFileInfo::exists(pty_.slave()));
}

TEST_F(SystemPorts, VSPSectionKeysNeedAValueAndMatchExactly) {
    // Keys are compared as written: "com10" does not answer for "COM10". COM9 has no value and so
    // does not count, while the quotes around COM11 are dropped before comparing.
    SetVSP({"COM5=127.0.0.1:6020;Active;Client", "COM9=", "com10=127.0.0.1:1;Active;Client",
            "\"COM11\"=x"});
    struct Case {
        const char* name;
        bool key;
    } cases[] = {
        {"COM5", true}, {"com5", false}, {"COM9", false}, {"COM10", false},
        {"com10", true}, {"COM11", true}, {"", false}, {"COM1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsVSPSectionKey(c.name), c.key) << c.name;
    Link("COM1", pty_.slave());
    // Either source is enough: COM1 exists only as a link, COM5 only as a key.
    EXPECT_TRUE(IsComNameUsed("COM1"));
    EXPECT_TRUE(IsComNameUsed("COM5"));
    EXPECT_FALSE(IsComNameUsed("COM9"));
}

TEST_F(SystemPorts, FreeNamesSkipSystemPortsAndTheList) {
    for (const char* n : {"COM1", "COM2", "COM3", "COM4"}) Link(n, pty_.slave());
    SetVSP({"COM5=127.0.0.1:6020;Active;Client"});
    QString name;
    // Links take 1 to 4 and the section takes 5, so 6 is next. AssignFreeComName looks at the
    // system ports alone and yields COM5.
    ASSERT_TRUE(GetFreeComName(name));
    EXPECT_EQ(name, "COM6");
    TVSPInfo info;
    ASSERT_TRUE(AssignFreeComName(info));
    EXPECT_EQ(info.SerialName, "COM5");

    // Lower-case links count as the same names; a link whose pty went away frees its name.
    Pty gone;
    QFile::remove(Entry("COM2"));
    Link("com2", gone.slave());
    ASSERT_TRUE(AssignFreeComName(info));
    EXPECT_EQ(info.SerialName, "COM5");
    // The dangling com2 link is still in the folder, yet its number is free again and, being the
    // lowest, is handed out.
    gone.Close();
    ASSERT_TRUE(AssignFreeComName(info));
    EXPECT_EQ(info.SerialName, "COM2");
}

TEST_F(SystemPorts, AllNamesTaken) {
    QStringList lines;
    // Takes each number up to 2048, the last one tried, so the search has to fail and leave the
    // caller's name alone.
    for (int i = 1; i <= 2048; ++i) lines << QString("COM%1=127.0.0.1:%2;Active;Client").arg(i).arg(i);
    SetVSP(lines);
    QString name = "unchanged";
    EXPECT_FALSE(GetFreeComName(name));
    EXPECT_EQ(name, "unchanged");
    TVSPInfo info;
    ASSERT_TRUE(AssignFreeComName(info));  // the list is not consulted
    EXPECT_EQ(info.SerialName, "COM1");

    // Many links may share one terminal; each still occupies its own name.
    for (int i = 1; i <= 2048; ++i) Link(QString("COM%1").arg(i), pty_.slave());
    info.SerialName = "unchanged";
    EXPECT_FALSE(AssignFreeComName(info));
    EXPECT_EQ(info.SerialName, "unchanged");

    // With the section empty only links block names, and freeing the last shows that 2048 itself
    // can be handed out.
    SetVSP({});
    QFile::remove(Entry("COM2048"));
    ASSERT_TRUE(GetFreeComName(name));
    EXPECT_EQ(name, "COM2048");
}
