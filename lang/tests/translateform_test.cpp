/*
 * Builds a form with one component of each kind, translates it from a scratch language file and
 * compares the widgets, and the file on disk, with what is expected. The sample text holds keys
 * that must be applied, keys that must be ignored and gaps that must be filled by write-back. The
 * fixture writes the file and runs the program's start, which has to happen before TranslateForm
 * for a language to be active; one test leaves the start out on purpose. The last test covers the
 * binding of a button to an action and needs no language.
 */
#include "lang/translateform.h"

#include "core/language.h"
#include "lang/tests/langhome.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QTabWidget>
#include <QTreeView>
#include <QVBoxLayout>

using namespace zelk;

namespace {

// One component of each kind, as the program's forms build them.
struct TestForm {
    // Held by value, and the widgets below become its children, so they are deleted with it and
    // the raw pointers need no cleanup.
    QWidget form;
    QLabel* label1;        // shows hints, font entry of its own
    QLabel* label2;        // no hints
    QCheckBox* check;
    QPushButton* button;   // font of its own
    QPushButton* bound;
    QAction* action;
    QGroupBox* radio;
    QGroupBox* group;      // no keys in the file
    QTabWidget* tabs;
    QWidget* sheet;
    QLineEdit* edit;
    QLabel* editLabel;
    QLineEdit* plainEdit;
    QComboBox* combo;
    QComboBox* combo2;     // no keys in the file
    QTreeView* view;
    QStandardItemModel* model;
    QStatusBar* status;
    QList<QLabel*> panels;
    QMenuBar* menuBar;
    QAction* plainEntry;
    QAction* menuAction;   // made by its menu

    TestForm() {
        form.setObjectName("testw");
        form.setWindowTitle("built-in");
        form.setFont(QFont("Base", 10));
        auto* layout = new QVBoxLayout(&form);
        // The layout makes each widget a child of the form, which is how the translation can reach
        // it. The pointer comes back with its own type, so it can be stored in the matching
        // member.
        auto add = [&](auto* w, const char* name) {
            w->setObjectName(name);
            layout->addWidget(w);
            return w;
        };
        label1 = add(new QLabel("l1"), "Label1");
        // Hints are looked up only for widgets with this property; Label2 has a hint in the file
        // but not the property.
        label1->setProperty("showHint", true);
        label2 = add(new QLabel("l2"), "Label2");
        check = add(new QCheckBox("c"), "Check1");
        button = add(new QPushButton("b"), "Button1");
        // A font set here no longer follows the form's, which gives the font test a control with
        // its own base size of 8.
        button->setFont(QFont("Own", 8));
        action = new QAction("open", &form);
        action->setObjectName("ActOpen");
        bound = add(new QPushButton("x"), "Bound1");
        // From here on the button takes its text from the action, so the translated action caption
        // must reach it and Bound1.Caption must not.
        BindButtonToAction(bound, action);
        radio = add(new QGroupBox("r"), "Radio1");
        // The entries of a radio group are a string list in this property; the test form makes no
        // radio buttons for them.
        radio->setProperty("radioItems", QStringList{"built", "in"});
        group = add(new QGroupBox("g"), "Group1");
        tabs = add(new QTabWidget, "Tabs");
        // Has no parent until addTab takes it over. Its caption is shown as the text of its tab.
        sheet = new QWidget;
        sheet->setObjectName("Sheet1");
        tabs->addTab(sheet, "s");
        // Has no name and so no key of its own. The buddy link below leads from Edit1 to this
        // label, which receives Edit1.Caption while the typed text stays. Plain1 has no such
        // label, so its caption goes nowhere.
        editLabel = add(new QLabel("el"), "");
        edit = add(new QLineEdit("typed"), "Edit1");
        editLabel->setBuddy(edit);
        plainEdit = add(new QLineEdit("keep"), "Plain1");
        combo = add(new QComboBox, "Combo1");
        combo2 = add(new QComboBox, "Combo2");
        combo2->addItems({"x", "y"});
        view = add(new QTreeView, "View1");
        view->setProperty("showHint", true);
        // Two columns and no rows are enough, as only the headers are translated. Column 0 has a
        // caption in the file and column 1 has none.
        model = new QStandardItemModel(0, 2, view);
        model->setHorizontalHeaderLabels({"c0", "c1"});
        view->setModel(model);
        status = add(new QStatusBar, "Status1");
        // The labels have no names; their position in the status bar gives the index in keys such
        // as Status1.panel[1].Caption.
        for (const char* t : {"p0", "p1"}) {
            panels << new QLabel(t);
            status->addWidget(panels.back());
        }
        menuBar = add(new QMenuBar, "Menu1");
        // The bar gets three entries, and the index in the file counts all of them. "plain" is
        // Items[1] but opens no menu, so it keeps its text, and "help" is still Items[2].
        menuBar->addMenu("file")->addAction(action);
        plainEntry = menuBar->addAction("plain");
        menuAction = menuBar->addMenu("help")->addAction("about");
        menuAction->setObjectName("ActAbout");
    }
    QStringList ComboItems(QComboBox* c) const {
        QStringList items;
        for (int i = 0; i < c->count(); ++i) items << c->itemText(i);
        return items;
    }
    QStringList MenuTexts() const {
        QStringList texts;
        for (QAction* a : menuBar->actions()) texts << a->text();
        return texts;
    }
    // Every widget the translation handles on its own.
    QList<QWidget*> Translated() {
        // Left out on purpose are the bound button, the edit without a label, the tab control, the
        // label of Edit1 and the status panels; the charset test checks the listed widgets one by
        // one.
        return {&form, label1, label2, check, button, radio, group, sheet, edit, combo, combo2, view, status, menuBar};
    }
};

// The "not for ..." and "never shown" texts must not turn up in any widget. Group1, Combo2, column
// 1 of View1 and the hint of View1 have no entry, so they test the write-back. Lists are split at
// ";", with empty parts dropped and blanks trimmed.
const char* const kLanguage =
    "[Language_Global]\n"
    "FontName=TestFont\nAdjFontSize=2\nFontCharset=GB2312_CHARSET\n"
    "[testw]\n"
    "testw.Caption=Test window\n"
    "Label1.Caption=Port\nLabel1.Hint=The port\nLabel1.FontName=Mono\nLabel1.FontSize=14\n"
    "Label2.Caption=Second\nLabel2.Hint=never shown\n"
    "Check1.Caption=Keep open\n"
    "Button1.Caption=Apply\n"
    "Bound1.Caption=not for a bound button\n"
    "ActOpen.Caption=Open\nActAbout.Caption=About\n"
    "Radio1.Caption=Mode\nRadio1.Item.Caption= one;;two; three\n"
    "Sheet1.Caption=General\n"
    "Edit1.Caption=Address\n"
    "Plain1.Caption=not for a plain edit\n"
    "Combo1.Caption=a;;b; c\n"
    "View1.Column0.Caption=Port\n"
    "Status1.panel[0].Caption=Ready\nStatus1.panel[1].Caption=Idle\n"
    "AActionManager.ActionBars[0].Items[0].Caption=File\n"
    "AActionManager.ActionBars[0].Items[1].Caption=not for a plain entry\n"
    "AActionManager.ActionBars[0].Items[2].Caption=Help\n";

class TranslateFormTest : public zelk::testing::LangHome {
protected:
    // Writes the file before the start, which loads it. The ASSERTs in Start leave only that call,
    // so the check here also catches a start that failed.
    void StartWith(const std::string& text) {
        WriteLang("Test.ini", text);
        Start("Test.ini");
        ASSERT_TRUE(LanguageLoaded());
    }
    // Reads the file on disk, not the texts in memory. The tests take an empty result to mean that
    // the key was not written back.
    QString StoredLang(const char* key) const { return Stored("Language/Test.ini", "testw", key); }
};

}  // namespace

TEST_F(TranslateFormTest, CaptionsItemsColumnsPanelsAndMenuHeadingsAreApplied) {
    StartWith(kLanguage);
    TestForm f;
    TranslateForm(&f.form);
    EXPECT_EQ(f.form.windowTitle(), "Test window");
    EXPECT_EQ(f.label1->text(), "Port");
    EXPECT_EQ(f.label2->text(), "Second");
    EXPECT_EQ(f.check->text(), "Keep open");
    EXPECT_EQ(f.button->text(), "Apply");
    EXPECT_EQ(f.action->text(), "Open");
    EXPECT_EQ(f.menuAction->text(), "About") << "a menu's popup belongs to the form";
    EXPECT_EQ(f.bound->text(), "Open") << "a bound button follows its action";
    EXPECT_EQ(f.radio->title(), "Mode");
    // The file holds " one;;two; three": the empty part between the two semicolons is dropped and
    // the blanks before "one" and "three" are trimmed, leaving three entries.
    EXPECT_EQ(f.radio->property("radioItems").toStringList(), QStringList({"one", "two", "three"}));
    EXPECT_EQ(f.tabs->tabText(0), "General");
    EXPECT_EQ(f.editLabel->text(), "Address");
    EXPECT_EQ(f.edit->text(), "typed");
    EXPECT_EQ(f.plainEdit->text(), "keep");
    EXPECT_EQ(f.ComboItems(f.combo), QStringList({"a", "b", "c"}));
    EXPECT_EQ(f.model->headerData(0, Qt::Horizontal).toString(), "Port");
    EXPECT_EQ(f.panels[0]->text(), "Ready");
    EXPECT_EQ(f.panels[1]->text(), "Idle");
    EXPECT_EQ(f.MenuTexts(), QStringList({"File", "plain", "Help"}));
}

TEST_F(TranslateFormTest, MissingKeysAreWrittenBackAndShown) {
    StartWith(kLanguage);
    TestForm f;
    TranslateForm(&f.form);
    // A missing text is replaced by its key plus ",Untranslated", and the same string is both
    // shown and stored.
    EXPECT_EQ(f.group->title(), "Group1.Caption,Untranslated");
    // The built-in entries "x" and "y" are replaced as well, so a missing list leaves one
    // placeholder entry.
    EXPECT_EQ(f.ComboItems(f.combo2), QStringList({"Combo2.Caption,Untranslated"}));
    EXPECT_EQ(f.model->headerData(1, Qt::Horizontal).toString(), "View1.Column1.Caption,Untranslated");
    for (const char* key : {"Group1.Caption", "Combo2.Caption", "View1.Column1.Caption", "View1.Hint"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(StoredLang(key), QString(key) + ",Untranslated");
    }
    // The entries of a radio group come from its own key.
    f.radio->setObjectName("Radio2");
    // The second pass looks under the new name, for which the file has no keys, so the three
    // entries from the first pass give way to one placeholder.
    TranslateForm(&f.form);
    EXPECT_EQ(f.radio->property("radioItems").toStringList(), QStringList({"Radio2.Item.Caption,Untranslated"}));
    EXPECT_EQ(StoredLang("Radio2.Item.Caption"), "Radio2.Item.Caption,Untranslated");
}

TEST_F(TranslateFormTest, HintsOnlyWhereShown) {
    StartWith(kLanguage);
    TestForm f;
    TranslateForm(&f.form);
    EXPECT_EQ(f.label1->toolTip(), "The port");
    EXPECT_EQ(f.label2->toolTip(), "");
    // The view has showHint but no hint in the file, so the placeholder itself becomes the
    // tooltip.
    EXPECT_EQ(f.view->toolTip(), "View1.Hint,Untranslated");
    // Hints of columns are read and written back, never shown.
    EXPECT_EQ(StoredLang("View1.Column0.Hint"), "View1.Column0.Hint,Untranslated");
    EXPECT_FALSE(f.model->headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
    // Without showHint a hint is not even looked up.
    for (const char* key : {"Check1.Hint", "Button1.Hint", "Status1.Hint", "Status1.panel[0].Hint"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(StoredLang(key), "");
    }
}

TEST_F(TranslateFormTest, FontRule) {
    StartWith(kLanguage);
    TestForm f;
    TranslateForm(&f.form);
    // Base 10, AdjFontSize 2: the form counts it twice, a control following the form once more,
    // a control with a font of its own once.
    struct Case {
        QWidget* w;
        const char* family;
        int size;
    } cases[] = {
        {&f.form, "TestFont", 14}, {f.label2, "TestFont", 16}, {f.check, "TestFont", 16},
        {f.sheet, "TestFont", 16}, {f.button, "TestFont", 10}, {f.label1, "Mono", 14},
    };
    // Worked through: the form gets 10 + 2 + 2 = 14, Label2 gets 14 + 2 = 16 and Button1 gets 8 +
    // 2 = 10. Label1 has its own FontSize of 14 in the file, which is used without the adjustment.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.w->objectName().toStdString());
        EXPECT_EQ(c.w->font().family(), c.family);
        EXPECT_EQ(c.w->font().pointSize(), c.size);
    }
    // Qt passes the form's font down to children that have none set, so these two get 14 without
    // the extra 2 that a translated control adds.
    EXPECT_EQ(f.plainEdit->font().pointSize(), 14) << "an untranslated control follows the form";
    EXPECT_EQ(f.bound->font().pointSize(), 14) << "a bound button is left alone";
}

TEST_F(TranslateFormTest, CharsetOnEveryTranslatedWidget) {
    struct Case {
        const char* name;
        int charset;
    } cases[] = {{"GB2312_CHARSET", 134}, {"gb2312_charset", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = kLanguage;
        // The name is 14 characters long, and only its first occurrence is replaced. The
        // lower-case spelling is expected to give 1 instead of 134, so the name is matched with
        // regard to case.
        text.replace(text.find("GB2312_CHARSET"), 14, c.name);
        StartWith(text);
        TestForm f;
        TranslateForm(&f.form);
        for (QWidget* w : f.Translated()) {
            SCOPED_TRACE(w->objectName().toStdString());
            // An unset property is an invalid QVariant, which differs from either number, so a
            // widget that was passed over fails here too.
            EXPECT_EQ(w->property("fontCharset"), QVariant(c.charset));
        }
        EXPECT_FALSE(f.bound->property("fontCharset").isValid());
        // Each round writes the language file anew and starts again, so the configuration of the
        // previous round has to be freed first.
        FreeGlobalConfig();
    }
}

// A dialog parented to the form is a form of its own: it has its own section.
TEST_F(TranslateFormTest, ChildWindowsAreLeftToTheirOwnTranslation) {
    StartWith(kLanguage);
    TestForm f;
    // It is a child of the form in the object tree, so a walk over all children would find it and
    // its label.
    auto* dialog = new QDialog(&f.form);
    dialog->setObjectName("otherw");
    auto* inner = new QLabel("inner", dialog);
    inner->setObjectName("Inner1");
    TranslateForm(&f.form);
    EXPECT_EQ(f.label1->text(), "Port");
    EXPECT_EQ(inner->text(), "inner");
    // Had the label been treated as part of the form, its missing key would have been written back
    // to the form's section.
    EXPECT_EQ(StoredLang("Inner1.Caption"), "");
}

TEST_F(TranslateFormTest, WithoutALanguageNothingChanges) {
    // No start runs here, so TranslateForm has no language file to read from or to write
    // placeholders to.
    TestForm f;
    ASSERT_FALSE(LanguageLoaded());
    TranslateForm(&f.form);
    EXPECT_EQ(f.form.windowTitle(), "built-in");
    EXPECT_EQ(f.form.font().pointSize(), 10);
    EXPECT_EQ(f.label1->text(), "l1");
    EXPECT_EQ(f.ComboItems(f.combo2), QStringList({"x", "y"}));
    EXPECT_EQ(f.model->headerData(0, Qt::Horizontal).toString(), "c0");
    EXPECT_EQ(f.MenuTexts(), QStringList({"file", "plain", "help"}));
    EXPECT_FALSE(f.label1->property("fontCharset").isValid());
}

TEST(BindButtonToAction, ClickRunsTheActionAndTheButtonFollowsIt) {
    QWidget form;
    auto* button = new QPushButton("b", &form);
    // Lives on the stack with the form as parent. Being declared after the form, it is destroyed
    // first and leaves the parent's child list, so the form does not delete it again.
    QAction action("Run", &form);
    BindButtonToAction(button, &action);
    EXPECT_EQ(button->text(), "Run");
    QSignalSpy triggered(&action, &QAction::triggered);
    button->click();
    EXPECT_EQ(triggered.count(), 1);
    action.setText("Stop");
    action.setEnabled(false);
    EXPECT_EQ(button->text(), "Stop");
    EXPECT_FALSE(button->isEnabled());
    action.setVisible(false);
    // The form is never shown, so isVisible() would be false in any case; isHidden() tells whether
    // the button itself was hidden.
    EXPECT_TRUE(button->isHidden());
    // The way back is checked as well: the button must follow the action when it is enabled and
    // shown again, not only when it is switched off.
    action.setEnabled(true);
    action.setVisible(true);
    EXPECT_TRUE(button->isEnabled());
    EXPECT_FALSE(button->isHidden());
}
