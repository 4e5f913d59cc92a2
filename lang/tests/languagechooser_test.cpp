/*
 * Runs the language chooser against a scratch language folder, after the program's own start
 * sequence. The fixture writes the language files first; most tests then start with a hook that
 * chooses nothing and build the dialog themselves, while the last one lets the start open it.
 * Widgets are found by object name, and results are read from the stored settings file. Message
 * boxes go to a recording sink, which is removed before the configuration is freed.
 */
#include "lang/languagechooser.h"

#include "core/language.h"
#include "core/msgbox.h"
#include "lang/tests/langhome.h"

#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using namespace zelk;
using zelk::testing::ReadFile;

namespace {

// Keeps the texts instead of opening a box, so a click on OK returns at once and the test can
// compare what was reported.
class Boxes : public MsgBoxSink {
public:
    void ShowMessage(const TMsgData& msg, const QString&) override { texts << msg.Text; }
    bool AskYesNo(const QString&, const QString&, uint32_t) override { return false; }
    bool ReportsRaisedErrors() const override { return false; }
    QStringList texts;
};

class LanguageChooser : public zelk::testing::LangHome {
protected:
    // Three of the six files are to be listed. NoInfo.ini lacks the key, EmptyInfo.ini has an
    // empty one and Notes.txt does not match the *.ini filter.
    void SetUp() override {
        WriteLang("English.ini", "[Language_Global]\nINFO=English\n[message_string]\nfmt_error_title=Error\n");
        WriteLang("more/Deutsch.ini", "[Language_Global]\nINFO=Deutsch\n");
        WriteLang("NoInfo.ini", "[Language_Global]\nFontName=X\n");
        WriteLang("EmptyInfo.ini", "[Language_Global]\nINFO=\n");
        WriteLang("Broken.ini", "[Language_Global]\nINFO=Bad=Name\n");
        WriteLang("Notes.txt", "[Language_Global]\nINFO=Notes\n");
        SetMsgBoxSink(boxes_);
    }
    void TearDown() override {
        SetMsgBoxSink(nullptr);
        LangHome::TearDown();
    }
    // A started home whose Global_Language is empty and no language loaded: the chooser is
    // asked and answers nothing.
    void StartUnchosen() {
        StartupHooks hooks;
        hooks.chooseLanguage = [] {};
        Start("", hooks);
        ASSERT_FALSE(LanguageLoaded());
    }
    static QListWidget* List(QWidget* d) { return d->findChild<QListWidget*>("ListBox1"); }
    static QPushButton* Ok(QWidget* d) { return d->findChild<QPushButton*>("BitBtn1"); }
    static QStringList Entries(QWidget* d) {
        QStringList entries;
        for (int i = 0; i < List(d)->count(); ++i) entries << List(d)->item(i)->text();
        return entries;
    }
    static void Select(QWidget* d, const QString& text) {
        const auto found = List(d)->findItems(text, Qt::MatchExactly);
        // A failed ASSERT returns from this helper only; the calling test continues without the
        // selection.
        ASSERT_EQ(found.size(), 1) << text.toStdString();
        List(d)->setCurrentItem(found[0]);
    }
    QString StoredLanguage() const { return Stored("ZELK.INI", "GlobalSet", "Global_Language"); }

    std::shared_ptr<Boxes> boxes_ = std::make_shared<Boxes>();
};

}  // namespace

TEST_F(LanguageChooser, ListsTheInfoOfEveryLanguageFileBelowTheFolder) {
    StartUnchosen();
    // Taken after the start and before the dialog, so a difference can only come from the dialog's
    // search.
    const std::string noInfo = ReadFile(home_.file("Language/NoInfo.ini"));
    TSLanguageW d;
    EXPECT_EQ(d.windowTitle(), "Language");
    EXPECT_FALSE(d.windowFlags() & Qt::WindowCloseButtonHint);
    // The order follows the sorted paths, not the INFO texts: Broken.ini, English.ini,
    // more/Deutsch.ini.
    EXPECT_EQ(Entries(&d), QStringList({"Bad=Name", "English", "Deutsch"}));
    EXPECT_EQ(ReadFile(home_.file("Language/NoInfo.ini")), noInfo) << "INFO is read without write-back";
}

TEST_F(LanguageChooser, OkOnlyWithASelection) {
    StartUnchosen();
    TSLanguageW d;
    EXPECT_FALSE(Ok(&d)->isEnabled());
    Select(&d, "English");
    EXPECT_TRUE(Ok(&d)->isEnabled());
    List(&d)->clearSelection();
    EXPECT_FALSE(Ok(&d)->isEnabled());
    // Clicking a disabled button emits nothing, so the result keeps its initial value, Rejected.
    Ok(&d)->click();
    EXPECT_EQ(d.result(), QDialog::Rejected);
    // No close box and no Escape: the choice is made with OK.
    d.show();
    QTest::keyClick(&d, Qt::Key_Escape);
    EXPECT_TRUE(d.isVisible());
}

TEST_F(LanguageChooser, OkStoresTheFileNameOfTheChoice) {
    struct Case {
        const char* entry;
        const char* stored;
        QStringList boxes;
    } cases[] = {
        {"English", "English.ini", {}},
        {"Deutsch", "Deutsch.ini", {}},               // the name only, though it lies in a subfolder
        {"Bad=Name", "", {"Language file bad"}},      // an INFO holding "=" finds no file name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        StartUnchosen();
        boxes_->texts.clear();
        TSLanguageW d;
        Select(&d, c.entry);
        Ok(&d)->click();
        // The dialog closes as accepted even for "Bad=Name"; the box is shown and an empty file
        // name is stored.
        EXPECT_EQ(d.result(), QDialog::Accepted);
        EXPECT_EQ(StoredLanguage(), c.stored);
        EXPECT_EQ(boxes_->texts, c.boxes);
        // The next round starts again and expects no language to be loaded, so this round's
        // configuration must be gone.
        FreeGlobalConfig();
    }
}

// The start asks through the chooser and loads what was chosen.
TEST_F(LanguageChooser, TheStartLoadsTheChosenLanguage) {
    bool answered = false;
    StartupHooks hooks;
    hooks.chooseLanguage = [&] {
        // Queued before the dialog opens, because exec() blocks; its event loop then runs this and
        // makes the choice. If the dialog is not found, the ASSERT leaves the lambda and answered
        // stays false.
        QTimer::singleShot(0, [&] {
            auto* d = qobject_cast<TSLanguageW*>(QApplication::activeModalWidget());
            ASSERT_NE(d, nullptr);
            Select(d, "English");
            Ok(d)->click();
            answered = true;
        });
        // Guard: a dialog that was never answered must not hang the test.
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] {
            if (auto* d = QApplication::activeModalWidget()) d->close();
        });
        guard.start(10000);
        ChooseLanguageInteractively();
    };
    Start("", hooks);
    EXPECT_TRUE(answered);
    EXPECT_EQ(StoredLanguage(), "English.ini");
    EXPECT_EQ(LanguageFilePath(), home_.file("Language/English.ini"));
}
