/*
 * Checks the desktop entry that starts the program at login: where it lies, what it holds, and how
 * its command line is quoted. The fixture redirects the environment to scratch folders, so the
 * entry is written there, and puts the environment and GAppPath back afterwards. The tests compare
 * the Exec value read from the file with DesktopExecLine, whose own output is checked against
 * fixed strings in the last test.
 */
#include "core/autostart.h"
#include "core/globals.h"
#include "testing/testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace zelk;
using zelk::testing::ReadFile;
using zelk::testing::TempDir;

namespace {

// Points XDG_CONFIG_HOME and HOME at scratch folders for one test.
class AutoStart : public ::testing::Test {
protected:
    void SetUp() override {
        savedXdg_ = qgetenv("XDG_CONFIG_HOME");
        savedHome_ = qgetenv("HOME");
        // qgetenv gives an empty array both for an unset and for an empty variable, so the
        // difference is kept in a flag.
        hadXdg_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        savedAppPath_ = GAppPath;
        qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
        qputenv("HOME", home_.path().toUtf8());
    }
    void TearDown() override {
        if (hadXdg_) qputenv("XDG_CONFIG_HOME", savedXdg_);
        else qunsetenv("XDG_CONFIG_HOME");
        qputenv("HOME", savedHome_);
        GAppPath = savedAppPath_;
    }
    // The Exec value of the entry, as written.
    QString ExecValue() {
        for (const QString& line : QString::fromStdString(ReadFile(AutoStartEntryPath())).split('\n'))
            if (line.startsWith("Exec=")) return line.mid(5);
        return {};
    }

    TempDir config_, home_;
    QByteArray savedXdg_, savedHome_;
    bool hadXdg_ = false;
    QString savedAppPath_;
};

}  // namespace

TEST_F(AutoStart, EntryFollowsTheSwitch) {
    // With the home in the program's own folder the command line needs no --home argument.
    GAppPath = QCoreApplication::applicationDirPath() + "/";
    const QString entry = config_.file("autostart/ZELK.desktop");
    // Stops the test before anything is written if the path lies outside the scratch folder.
    ASSERT_EQ(AutoStartEntryPath(), entry);
    ASSERT_FALSE(QFileInfo::exists(config_.file("autostart")));

    ASSERT_TRUE(SetAutoStart(true));
    const std::string text = ReadFile(entry);
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nName=ZELK\n"), std::string::npos);
    EXPECT_EQ(ExecValue(), DesktopExecLine(QCoreApplication::applicationFilePath(), {}));

    ASSERT_TRUE(SetAutoStart(true));  // again: the same single entry
    EXPECT_EQ(ReadFile(entry), text);

    ASSERT_TRUE(SetAutoStart(false));
    EXPECT_FALSE(QFileInfo::exists(entry));
    // Switching off with no entry present counts as success.
    EXPECT_TRUE(SetAutoStart(false));
}

TEST_F(AutoStart, AnOtherHomeIsPassedOn) {
    TempDir other;
    GAppPath = other.path() + "/";
    ASSERT_TRUE(SetAutoStart(true));
    // The argument carries the home without the trailing slash that GAppPath has.
    EXPECT_EQ(ExecValue(), DesktopExecLine(QCoreApplication::applicationFilePath(), {"--home", other.path()}));
}

TEST_F(AutoStart, RelativeOrEmptyConfigHomeMeansDotConfig) {
    for (const char* value : {"relative/config", ""}) {
        qputenv("XDG_CONFIG_HOME", value);
        EXPECT_EQ(AutoStartEntryPath(), home_.file(".config/autostart/ZELK.desktop")) << value;
    }
    ASSERT_TRUE(SetAutoStart(true));
    EXPECT_TRUE(QFileInfo::exists(home_.file(".config/autostart/ZELK.desktop")));
}

// Two layers of escaping add up: a quote, dollar or backtick gets a backslash, which is then
// doubled, and a backslash in the path becomes four. A percent sign is doubled, since a single one
// starts a field code. A newline or tab yields an empty line instead of a command.
TEST_F(AutoStart, ExecLineQuotesWhatTheFormatWouldInterpret) {
    struct Case {
        QString program;
        QStringList args;
        QString exec;
    } cases[] = {
        {"/opt/dorvek/dorvek", {}, R"("/opt/dorvek/dorvek")"},
        {"/opt/my apps/dorvek", {"--home", "/srv/a b"}, R"("/opt/my apps/dorvek" "--home" "/srv/a b")"},
        {R"(/opt/"q"/d)", {}, R"("/opt/\\"q\\"/d")"},
        {"/opt/$HOME/`id`/d", {}, R"("/opt/\\$HOME/\\`id\\`/d")"},
        {R"(/opt/back\slash/d)", {}, R"("/opt/back\\\\slash/d")"},
        {"/opt/100%/d", {}, R"("/opt/100%%/d")"},
        {"/opt/new\nline/d", {}, ""},
        {"/opt/d", {"tab\there"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.toStdString());
        EXPECT_EQ(DesktopExecLine(c.program, c.args), c.exec);
    }
}
