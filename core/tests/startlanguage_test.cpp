/*
 * Follows the choice of a language during program start, against copies of the shipped files. The
 * fixture builds a program folder and a separate home, and Start writes a settings file, prepares
 * the home and loads the configuration. Each test then compares three things: the file in use, the
 * value left in the settings, and the notices or chooser calls along the way. Language,
 * configuration and message sink are global, so they are released between starts.
 */
#include "core/globals.h"
#include "core/language.h"
#include "core/msgbox.h"
#include "core/msgtext.h"
#include "core/startup.h"
#include "testing/testsupport.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace zelk;
using zelk::testing::TempDir;
using zelk::testing::WriteFile;

namespace {

// Notices of the start, one "kind: text" each.
class Notices : public MsgBoxSink {
public:
    void ShowMessage(const TMsgData& msg, const QString&) override {
        // Every kind other than Error is labelled as information.
        lines << QString(msg.Kind == MsgKind::Error ? "error: " : "information: ") + msg.Text;
    }
    bool AskYesNo(const QString&, const QString&, uint32_t) override { return false; }
    bool ReportsRaisedErrors() const override { return false; }
    QStringList lines;
};

// A program folder with the shipped language files and a fresh home beside it.
class StartLanguage : public ::testing::Test {
protected:
    // A failed copy is a fatal failure here, and GoogleTest then skips the test body.
    void SetUp() override {
        QDir().mkpath(shipped_.file("Language"));
        for (const char* f : {"English.ini", "Chinese.ini"})
            ASSERT_TRUE(QFile::copy(QString(ZELK_SOURCE_DIR) + "/data/Language/" + f, shipped_.file(QString("Language/") + f)));
    }
    // Some tests have already freed the configuration themselves, so a second call in a row has to
    // be harmless.
    void TearDown() override { FreeGlobalConfig(); }

    // Runs the start with `language` as the stored value (null: no key at all).
    void Start(const char* language, const StartupHooks& hooks = {}) {
        // A valid run mode is always written, because without one the start would fail before the
        // language could be judged.
        std::string ini = "[GlobalSet]\nRunMode=Client\n";
        if (language) ini += std::string("Global_Language=") + language + "\n";
        // Written before PrepareHome, which keeps an existing file. Rewriting it on every call
        // also lets a test start several times with different values.
        WriteFile(home_.file("ZELK.INI"), ini);
        QString error;
        ASSERT_TRUE(PrepareHome(home_.path(), shipped_.path(), &error)) << error.toStdString();
        ASSERT_EQ(LoadGlobalConfig(hooks, &error), StartResult::Ok) << error.toStdString();
    }
    QString Stored() const {
        QString v;
        // Reads the file through its own store. A missing key and an empty one both come back as
        // an empty string.
        IniStore(home_.file("ZELK.INI")).ReadString("GlobalSet", "Global_Language", v);
        return v;
    }

    TempDir shipped_, home_;
};

}  // namespace

TEST_F(StartLanguage, WithoutAChooserEnglishIsTakenAndStored) {
    // No key at all and an empty value must lead to the same choice.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        Start(value);
        EXPECT_EQ(Stored(), "English.ini");
        EXPECT_EQ(LanguageFilePath(), shipped_.file("Language/English.ini"));
        EXPECT_EQ(GetMsgText("fmt_error_title"), "Error");
        // Without this the language of the first round would still be loaded in the second.
        // Freeing the configuration must drop the language too.
        FreeGlobalConfig();
        EXPECT_FALSE(LanguageLoaded());
    }
}

TEST_F(StartLanguage, TheHomesOwnLanguageFolderComesFirst) {
    QDir().mkpath(home_.file("Language"));
    // The same file name exists in both folders, so the differing title text tells which one was
    // read.
    WriteFile(home_.file("Language/English.ini"), "[message_string]\nfmt_error_title=Own\n");
    Start("");
    EXPECT_EQ(LanguageFilePath(), home_.file("Language/English.ini"));
    EXPECT_EQ(GetMsgText("fmt_error_title"), "Own");
}

TEST_F(StartLanguage, AStoredValueIsUsedAsItStands) {
    Start("Chinese.ini");
    EXPECT_EQ(Stored(), "Chinese.ini");
    EXPECT_EQ(GetMsgText("fmt_error_title"), QString::fromUtf8("错误"));
    EXPECT_EQ(GLangGlobal.FontCharset, 134);
}

TEST_F(StartLanguage, AMissingLanguageFileFallsBackToEnglishAndSaysSoOnce) {
    const auto sink = std::make_shared<Notices>();
    // Set before the start because the notice is raised while loading. It is removed afterwards so
    // that later messages do not reach this test's sink.
    SetMsgBoxSink(sink);
    Start("Klingon.ini");
    SetMsgBoxSink(nullptr);
    // The fallback applies to this run alone: English is in use while the settings still name the
    // missing file.
    EXPECT_EQ(Stored(), "Klingon.ini") << "the user's value stays for the next start";
    EXPECT_EQ(LanguageFilePath(), shipped_.file("Language/English.ini"));
    EXPECT_EQ(GetMsgText("msg_connect"), "Connected") << "event texts are not blank";
    ASSERT_EQ(sink->lines.size(), 1) << sink->lines.join('\n').toStdString();
    EXPECT_TRUE(sink->lines[0].startsWith("information: "));
    EXPECT_TRUE(sink->lines[0].contains("Klingon.ini")) << sink->lines[0].toStdString();
    EXPECT_TRUE(sink->lines[0].contains("English.ini")) << sink->lines[0].toStdString();
}

TEST_F(StartLanguage, WithoutEvenEnglishTheStartSaysWhyTextsAreBlank) {
    QFile::remove(shipped_.file("Language/English.ini"));
    const auto sink = std::make_shared<Notices>();
    SetMsgBoxSink(sink);
    Start("Klingon.ini");
    SetMsgBoxSink(nullptr);
    EXPECT_FALSE(LanguageLoaded());
    ASSERT_EQ(sink->lines.size(), 1);
    // With no fallback left the notice becomes an error, where a successful fallback gives
    // information.
    EXPECT_TRUE(sink->lines[0].startsWith("error: ")) << sink->lines[0].toStdString();
    EXPECT_TRUE(sink->lines[0].contains("Klingon.ini")) << sink->lines[0].toStdString();
}

TEST_F(StartLanguage, NoEnglishFileMeansNoLanguage) {
    QFile::remove(shipped_.file("Language/English.ini"));
    Start("");
    // With nothing to choose, no name is stored, so the settings do not point to a file that is
    // absent.
    EXPECT_EQ(Stored(), "");
    EXPECT_FALSE(LanguageLoaded());
}

TEST_F(StartLanguage, TheChooserDecidesWhenThereIsOne) {
    struct Case {
        const char* chosen;  // null: the user chose nothing
        bool loaded;
    } cases[] = {{"Chinese.ini", true}, {nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen ? c.chosen : "nothing");
        int asked = 0;
        StartupHooks hooks;
        // The chooser returns nothing: it hands over its choice by writing it to the global store,
        // which therefore must exist when the hook is called.
        hooks.chooseLanguage = [&] {
            ++asked;
            // Leaving without a choice means no language, although English is available. The
            // automatic choice of English applies only when no chooser is set.
            if (!c.chosen) return;
            GConfig->WriteString("GlobalSet", "Global_Language", c.chosen);
            GConfig->Flush();
        };
        Start("", hooks);
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(LanguageLoaded(), c.loaded);
        EXPECT_EQ(Stored(), c.chosen ? c.chosen : "");
        FreeGlobalConfig();
    }
}
