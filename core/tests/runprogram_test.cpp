/*
 * Starts real shell scripts from temporary folders and judges the launch by the file they leave
 * behind. The scripts record their working folder and arguments, which shows whether anything was
 * split or expanded on the way. The last test drives the same launch from the bindapp section of
 * the settings, with the global configuration, language and message sink replaced for its
 * duration.
 */
#include "core/globals.h"
#include "core/language.h"
#include "core/msgbox.h"
#include "core/runprogram.h"
#include "testing/testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace zelk;
using zelk::testing::ReadFile;
using zelk::testing::TempDir;
using zelk::testing::WaitUntil;
using zelk::testing::WriteFile;

namespace {

class InfoSink : public MsgBoxSink {
public:
    void ShowMessage(const TMsgData& msg, const QString&) override { texts << msg.Text; }
    bool AskYesNo(const QString&, const QString&, uint32_t) override { return false; }
    bool ReportsRaisedErrors() const override { return true; }
    QStringList texts;
};

// A script that records the folder it runs in and its arguments.
QString MakeRecorder(const QString& dir, const QString& name) {
    QDir().mkpath(dir);
    const QString path = dir + "/" + name;
    // Writing under a temporary name and renaming it means a polling test finds ran.txt only when
    // it is complete. The brackets show argument limits: "a b" gives [a b], while a split one
    // would give [a] and [b].
    WriteFile(path, "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"[$a]\"; done; } > ran.txt.tmp\n"
                    "mv ran.txt.tmp ran.txt\n");
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

}  // namespace

TEST(RunProgram, RunsInItsOwnFolderWithoutAShell) {
    TempDir t;
    // Every character here would mean something to a shell.
    const QString dir = t.file("a b;touch PWNED&$(touch PWNED2)`touch PWNED3`'\"|x");
    // If a shell parsed this path, its touch commands would create the PWNED files looked for
    // below.
    const QString program = MakeRecorder(dir, "run me;touch PWNED4");
    ASSERT_TRUE(RunProgram(program, {"$HOME", "a b", "; rm -rf x"}));
    // The script may still be running when RunProgram returns, so its result is polled for.
    ASSERT_TRUE(WaitUntil([&] { return QFileInfo::exists(dir + "/ran.txt"); }));
    // The canonical path is compared because the temporary folder may be reached through a
    // symbolic link, which pwd would show resolved.
    EXPECT_EQ(ReadFile(dir + "/ran.txt"),
              QDir(dir).canonicalPath().toStdString() + "\n[$HOME]\n[a b]\n[; rm -rf x]\n");
    // A stray file could land in whichever folder the command ran in, so the three likely ones are
    // searched.
    for (const QString& where : {t.path(), dir, QDir::currentPath()})
        for (const char* f : {"PWNED", "PWNED2", "PWNED3", "PWNED4"})
            EXPECT_FALSE(QFileInfo::exists(where + "/" + f)) << where.toStdString() << "/" << f;
}

TEST(RunProgram, RefusesWhatCannotStart) {
    TempDir t;
    WriteFile(t.file("plain.txt"), "not a program\n");
    QDir().mkpath(t.file("folder"));
    // In order: no name, no such file, a file without execute permission, a folder, and a bare
    // name that a path search should not find.
    const QString cases[] = {"", t.file("missing"), t.file("plain.txt"), t.file("folder"), "no-such-program-xyz"};
    for (const QString& c : cases) EXPECT_FALSE(RunProgram(c)) << c.toStdString();
}

TEST(RunBoundApps, StartsEachAndReportsTheOnesThatFail) {
    TempDir home;
    const QString savedHome = GAppPath;
    IniStore* savedConfig = GConfig;
    GAppPath = home.path() + "/";
    QDir().mkpath(home.file("Language"));
    WriteFile(home.file("Language/L.ini"), "[message_string]\nmsg_runbindappfalse=cannot start\n");
    ASSERT_TRUE(LoadLanguage("L.ini"));
    auto sink = std::make_shared<InfoSink>();
    SetMsgBoxSink(sink);

    const QString first = MakeRecorder(home.file("one"), "first.sh");
    const QString second = MakeRecorder(home.file("two"), "second.sh");
    GConfig = new IniStore(home.file("ZELK.INI"));
    GConfig->WriteString("bindapp", "Program0", first);
    GConfig->WriteString("bindapp", "Program1", home.file("gone/missing.sh"));
    // An empty entry is skipped silently: of the four, Program0 and Program3 make the result 2,
    // and Program1 alone causes the single notice.
    GConfig->WriteString("bindapp", "Program2", "");
    GConfig->WriteString("bindapp", "Program3", second);

    EXPECT_EQ(RunBoundApps(), 2);
    EXPECT_EQ(sink->texts, QStringList({"cannot start"}));
    EXPECT_TRUE(WaitUntil([&] { return QFileInfo::exists(home.file("one/ran.txt")) && QFileInfo::exists(home.file("two/ran.txt")); }));

    delete GConfig;
    // The globals outlive this test, so the saved values go back for the tests that follow.
    GConfig = savedConfig;
    SetMsgBoxSink(nullptr);
    FreeLanguage();
    GAppPath = savedHome;
}
