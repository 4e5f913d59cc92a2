/*
 * Checks where messages, errors and yes/no questions go: to the installed MsgBoxSink, or to stderr
 * when none is set. A recording sink stores what it receives, and the tests compare that record
 * with what was sent; for stderr, descriptor 2 is redirected to a file while the call runs. The
 * sink and GServiceMode are global, so the fixture resets both after each test.
 */
#include "core/error.h"
#include "core/globals.h"
#include "core/language.h"
#include "core/msgbox.h"
#include "testing/testsupport.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace zelk;
using zelk::testing::ReadFile;
using zelk::testing::TempDir;

namespace {

struct Shown {
    TMsgData msg;
    QString title;
};

// Stores every call instead of opening a window, and answers each question with the fixed value
// given at construction.
class RecordingSink : public MsgBoxSink {
public:
    explicit RecordingSink(bool reportsRaised, bool answer = true) : reportsRaised_(reportsRaised), answer_(answer) {}
    void ShowMessage(const TMsgData& msg, const QString& title) override { shown.push_back({msg, title}); }
    bool AskYesNo(const QString& text, const QString& title, uint32_t flags) override {
        // A question is kept in the same record type as a message, so only its text and title
        // carry meaning; the other fields are filler. The flags have no place in it and go to
        // lastFlags.
        asked.push_back({{text, {}, {}, false, MsgKind::Information}, title});
        lastFlags = flags;
        return answer_;
    }
    // True tells the helper that a raised error will be reported elsewhere, so showing it here as
    // well would make it appear twice.
    bool ReportsRaisedErrors() const override { return reportsRaised_; }
    std::vector<Shown> shown, asked;
    uint32_t lastFlags = 0;

private:
    bool reportsRaised_;
    bool answer_;
};

class MsgBox : public ::testing::Test {
protected:
    void TearDown() override {
        SetMsgBoxSink(nullptr);
        GServiceMode = false;
    }
};

// Everything written to stderr while `body` runs.
std::string CaptureStderr(const std::function<void()>& body) {
    // The order matters: earlier buffered output is flushed before the switch so it does not land
    // in the file, and the body's output is flushed before descriptor 2 is put back so none of it
    // is missed. The file is read only after it is closed. The body has to catch its own
    // exceptions, because the restore runs after it returns.
    TempDir d;
    std::fflush(stderr);
    const int saved = dup(2);
    QFile out(d.file("stderr"));
    out.open(QIODevice::WriteOnly);
    dup2(out.handle(), 2);
    body();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    out.close();
    return ReadFile(d.file("stderr"));
}

}  // namespace

TEST_F(MsgBox, RaisedErrorsAreShownExactlyOnce) {
    struct Case {
        const char* what;
        bool sinkReportsRaised;  // a desktop run's default error report
        bool service;
        bool raise;
        // The helper stays silent only when the error is raised, the sink reports raised errors
        // and service mode is off. In the other rows it shows the message once, even if it then
        // throws.
        size_t shownByHelper;
    } cases[] = {
        {"desktop, plain error", true, false, false, 1},
        {"desktop, aborting error", true, false, true, 0},
        {"service, aborting error", true, true, true, 1},
        {"headless, aborting error", false, false, true, 1},
        {"headless, plain error", false, false, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh sink for each row keeps the counts from adding up.
        auto sink = std::make_shared<RecordingSink>(c.sinkReportsRaised);
        SetMsgBoxSink(sink);
        GServiceMode = c.service;
        bool thrown = false;
        try {
            ShowErrorMsg("port COM5 is open", "TBaseMainTransClass", c.raise);
        } catch (const ZelkError& e) {
            thrown = true;
            EXPECT_EQ(e.message(), "port COM5 is open");
        }
        EXPECT_EQ(thrown, c.raise);
        // Stops here on a wrong count, before the first entry is examined.
        ASSERT_EQ(sink->shown.size(), c.shownByHelper);
        if (!sink->shown.empty()) {
            EXPECT_EQ(sink->shown[0].msg.Text, "port COM5 is open");
            EXPECT_EQ(sink->shown[0].msg.Source, "TBaseMainTransClass");
            EXPECT_EQ(sink->shown[0].msg.Kind, MsgKind::Error);
            EXPECT_EQ(sink->shown[0].msg.Raise, c.raise);
        }
    }
}

TEST_F(MsgBox, InfoAndQuestionsGoToTheInstalledSink) {
    auto sink = std::make_shared<RecordingSink>(true, true);
    SetMsgBoxSink(sink);
    ShowInfoMsg("saved", "Tbindappw");
    ASSERT_EQ(sink->shown.size(), 1u);
    EXPECT_EQ(sink->shown[0].msg.Kind, MsgKind::Information);
    EXPECT_EQ(sink->shown[0].msg.Text, "saved");

    EXPECT_TRUE(AskYesNo("Replace COM5?", "Question", 0x100));
    ASSERT_EQ(sink->asked.size(), 1u);
    EXPECT_EQ(sink->asked[0].title, "Question");
    EXPECT_EQ(sink->lastFlags, 0x100u);

    // Back to stderr: nobody can answer there, so the answer is No.
    EXPECT_EQ(SetMsgBoxSink(nullptr), sink);
    // Starts as true, so a false afterwards can only come from the call.
    bool answer = true;
    const std::string err = CaptureStderr([&] { answer = AskYesNo("Replace COM5?", "Question"); });
    EXPECT_FALSE(answer);
    EXPECT_EQ(err, "[question] Question: Replace COM5? -> No\n");
    // The count is still one, so the removed sink did not receive the second question.
    EXPECT_EQ(sink->asked.size(), 1u);
}

// Each line break or tab becomes one space, which is why "\r\t" leaves two. With no language
// loaded there is no title, so the text follows the tag directly. The raised error is still
// printed, since stderr output does not rely on a later report.
TEST_F(MsgBox, StderrSinkWritesOneLinePerMessage) {
    struct Case {
        std::function<void()> show;
        const char* line;
    } cases[] = {
        {[] { ShowInfoMsg("two\nlines\r\there"); }, "[information] two lines  here\n"},
        {[] { ShowErrorMsg("bad port"); }, "[error] bad port\n"},
        {[] { EXPECT_THROW(ShowErrorMsg("cannot stop", "X", true), ZelkError); }, "[error] cannot stop\n"},
        {[] { AskYesNo("Quit?"); }, "[question] Quit? -> No\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(CaptureStderr(c.show), c.line);
    }
}

// Errors and information messages take their titles from separate language keys, and the stderr
// line puts the title before the text.
TEST_F(MsgBox, TitlesComeFromTheLanguageFile) {
    TempDir home;
    const QString savedHome = GAppPath;
    GAppPath = home.path() + "/";
    QDir().mkpath(home.file("Language"));
    zelk::testing::WriteFile(home.file("Language/L.ini"),
                             "[message_string]\nfmt_error_title=Trouble\nfmt_normal_title=Note\n");
    ASSERT_TRUE(LoadLanguage("L.ini"));
    auto sink = std::make_shared<RecordingSink>(false);
    SetMsgBoxSink(sink);
    ShowErrorMsg("e");
    ShowInfoMsg("i");
    ASSERT_EQ(sink->shown.size(), 2u);
    EXPECT_EQ(sink->shown[0].title, "Trouble");
    EXPECT_EQ(sink->shown[1].title, "Note");
    SetMsgBoxSink(nullptr);
    EXPECT_EQ(CaptureStderr([] { ShowErrorMsg("bad port"); }), "[error] Trouble: bad port\n");
    // The fixture resets only the sink and service mode, so the language and the path are put back
    // here, before the scratch folder is removed.
    FreeLanguage();
    GAppPath = savedHome;
}
