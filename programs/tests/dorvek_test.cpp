// Runs the real dorvek binary.
#include "core/inistore.h"
#include "testing/testsupport.h"

#include <QProcess>
#include <gtest/gtest.h>

using zelk::IniStore;
using zelk::testing::TempDir;
using zelk::testing::WaitUntil;
using zelk::testing::WriteFile;

namespace {
const QString kDorvek = QStringLiteral(ZELK_RUNTIME_DIR "/dorvek");
}

TEST(Dorvek, HeadlessWritesDefaultsAndEndsOnSigterm) {
    TempDir home;
    WriteFile(home.file("ZELK.INI"), "[GlobalSet]\nRunMode=Client\nboot_initvsp=0\n");
    QProcess p;
    p.start(kDorvek, {"--headless", "--home", home.path()});
    ASSERT_TRUE(p.waitForStarted());
    ASSERT_TRUE(WaitUntil([&] {
        QString v;
        return IniStore(home.file("ZELK.INI")).ReadString("GlobalSet", "TCPIPIntf", v);
    }, 10000));
    EXPECT_EQ(p.state(), QProcess::Running);
    p.terminate();  // SIGTERM
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
}

TEST(Dorvek, HeadlessWithoutRunModeNamesFileAndKey) {
    TempDir home;
    WriteFile(home.file("ZELK.INI"), "[GlobalSet]\nRunMode=client\n");
    QProcess p;
    p.start(kDorvek, {"--headless", "--home", home.path()});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 2);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_TRUE(err.contains("RunMode")) << err.toStdString();
    EXPECT_TRUE(err.contains(home.file("ZELK.INI"))) << err.toStdString();
}

TEST(Dorvek, HelpAndVersion) {
    QProcess p;
    p.start(kDorvek, {"--version"});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_TRUE(p.readAllStandardOutput().startsWith("dorvek "));
    p.start(kDorvek, {"--help"});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_TRUE(p.readAllStandardOutput().contains("--headless"));
}
