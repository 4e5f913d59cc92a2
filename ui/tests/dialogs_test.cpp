/*
 * Drives the small dialogs, the message boxes and the build progress window as real widgets. The
 * SmallDialogs tests run against a scratch home: StartWith chooses its language file, PutSection
 * fills the settings file, and results are compared with what the file on disk holds afterwards. A
 * dialog that blocks in its own loop is answered by a handler which OnNextModal registers before
 * the dialog opens. The progress window reads its time from FakeClock, so the length of a build is
 * set by the test and not waited for.
 */
#include "core/error.h"
#include "core/globals.h"
#include "core/language.h"
#include "core/msgbox.h"
#include "core/msgtext.h"
#include "lang/tests/langhome.h"
#include "mapping/basebuildintf.h"
#include "mapping/tests/fakes.h"
#include "ui/aboutw.h"
#include "ui/bindappw.h"
#include "ui/msgboxsink.h"
#include "ui/radiogroup.h"
#include "ui/runmodedialogs.h"
#include "ui/selbuildvspmodew.h"
#include "ui/selectprogramfile.h"
#include "ui/selrunmodew.h"
#include "ui/showcreateprocw.h"
#include "ui/tests/modal.h"

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>

using namespace zelk;
using zelk::testing::OnNextModal;
using zelk::testing::ReadFile;
using zelk::testing::WrittenBack;

// Lets googletest print a QString as readable text when a comparison fails. It is found by
// argument-dependent lookup, so it has to stay in the global namespace, where QString lives.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// Records message boxes instead of showing them, unless a test installs a sink of its own.
// TearDown puts the earlier sink back in either case, so no test passes its sink on to the next.
class SmallDialogs : public zelk::testing::LangHome {
protected:
    void SetUp() override { oldSink_ = SetMsgBoxSink(sink_); }
    void TearDown() override {
        SetMsgBoxSink(oldSink_);
        // A picker set by a test may hold references to that test's local variables, so it must
        // not outlive the test.
        SetProgramFilePicker({});
        LangHome::TearDown();
    }
    // Starts the home with the shipped language file `lang` (empty: no language at all).
    void StartWith(const QString& lang) {
        // Emptying the folder lets one test start several times: QFile::copy does not overwrite an
        // existing file, and a language left from the last start would still be found.
        QDir(home_.file("Language")).removeRecursively();
        QDir().mkpath(home_.file("Language"));
        if (!lang.isEmpty()) {
            ASSERT_TRUE(QFile::copy(QString(ZELK_SOURCE_DIR) + "/data/Language/" + lang, home_.file("Language/" + lang)));
        }
        Start(lang);
        ASSERT_EQ(LanguageLoaded(), !lang.isEmpty());
    }
    // Replaces the whole section, so it holds just these lines. A line is split at its first '='
    // and the rest stays in the value: "b=/opt/two=x" gives key "b" and value "/opt/two=x". The
    // flush matters because the checks read the file, not GConfig.
    void PutSection(const QString& section, const QStringList& lines) {
        GConfig->EraseSection(section);
        for (const QString& l : lines) GConfig->WriteString(section, l.section('=', 0, 0), l.section('=', 1));
        ASSERT_TRUE(GConfig->Flush());
    }
    QStringList SectionOnDisk(const QString& section) const {
        // A store opened afresh sees what was really written, not what GConfig still holds in
        // memory.
        return IniStore(home_.file("ZELK.INI")).SectionLines(section);
    }

    std::shared_ptr<zelk::fake::RecordingSink> sink_ = std::make_shared<zelk::fake::RecordingSink>();
    std::shared_ptr<MsgBoxSink> oldSink_;
};

// The texts come in the order of the group's child objects, which the tests take as the order of
// the entries.
QStringList ButtonTexts(const TRadioGroup* g) {
    QStringList out;
    for (const QRadioButton* b : g->findChildren<QRadioButton*>()) out << b->text();
    return out;
}

}  // namespace

TEST(RadioGroup, EntriesIndexAndArrowKeys) {
    TRadioGroup g;
    // Set by name, the way a form's translation or designer file would reach it, to cover the
    // property as well as the setter called further down.
    g.setProperty("radioItems", QStringList{"a", "b", "c"});
    EXPECT_EQ(ButtonTexts(&g), QStringList({"a", "b", "c"}));
    EXPECT_EQ(g.ItemIndex(), -1);
    g.SetItemIndex(1);
    // New entries keep the index while it exists, else nothing is checked.
    g.setRadioItems({"x", "y"});
    EXPECT_EQ(ButtonTexts(&g), QStringList({"x", "y"}));
    EXPECT_EQ(g.ItemIndex(), 1);
    // Index 1 was checked, but a list of one entry ends at index 0.
    g.setRadioItems({"only"});
    EXPECT_EQ(g.ItemIndex(), -1);
    g.setRadioItems({"p", "q", "r"});
    g.SetItemIndex(2);
    // An index beyond the list clears the check; the earlier choice of 2 is not kept.
    g.SetItemIndex(7);
    EXPECT_EQ(g.ItemIndex(), -1);

    g.SetItemIndex(0);
    g.show();
    g.activateWindow();
    // Arrow keys move the check through keyboard focus, and a widget gets that only in an active
    // window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&g));
    QList<QRadioButton*> buttons = g.findChildren<QRadioButton*>();
    buttons[0]->setFocus();
    QTest::keyClick(buttons[0], Qt::Key_Down);
    EXPECT_EQ(g.ItemIndex(), 1);
    // The first Down moved the focus along with the check, so the next key goes to whichever
    // button has it now. The index runs 0, 1, 2 and back to 1.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    EXPECT_EQ(g.ItemIndex(), 1);
}

TEST_F(SmallDialogs, RunModeDialogMapsDeviceTypesAndCannotBeLeftWithoutAnswer) {
    StartWith("English.ini");
    Tselrunmodew dlg;
    EXPECT_EQ(ButtonTexts(dlg.UISelRumMode()),
              QStringList({GetMsgText("msg_runmode_zelkrtclient"), GetMsgText("msg_runmode_zelkrtserver"),
                           GetMsgText("msg_runmode_zelkquorixclient"), GetMsgText("msg_runmode_zelkquorixserver"),
                           GetMsgText("msg_runmode_zelkudpbroadcast")}));
    EXPECT_FALSE(dlg.windowFlags() & Qt::WindowCloseButtonHint);
    struct Case {
        TDevtype set;
        int index;
        TDevtype read;
    } cases[] = {{dt_none, 0, dt_rts}, {dt_rtc, 1, dt_rtc}, {dt_qrixs, 2, dt_qrixs},
                 {dt_qrixc, 3, dt_qrixc}, {dt_udpbroadcast, 4, dt_udpbroadcast}};
    // A device type is set and read back. dt_none has no entry of its own: it selects entry 0 and
    // therefore reads back as dt_rts.
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.set));
        // Starting from entry 2 exposes a SetSelDevtype that changes nothing, in each case but the
        // one that expects 2.
        dlg.UISelRumMode()->SetItemIndex(2);
        dlg.SetSelDevtype(c.set);
        EXPECT_EQ(dlg.UISelRumMode()->ItemIndex(), c.index);
        EXPECT_EQ(dlg.SelDevtype(), c.read);
    }

    dlg.SetSelDevtype(dt_none);
    bool stillOpen = false;
    // The handler runs while exec() is blocking. Visibility has to be noted here, between the
    // attempts to leave and the click on OK, because after exec() the dialog is closed anyway.
    OnNextModal<Tselrunmodew>([&](Tselrunmodew* w) {
        QTest::keyClick(w, Qt::Key_Escape);
        w->close();
        stillOpen = w->isVisible();
        w->UISelRumMode()->SetItemIndex(3);
        w->BitBtn1()->click();
    });
    EXPECT_EQ(dlg.exec(), QDialog::Accepted);
    EXPECT_TRUE(stillOpen) << "Escape or close ended the dialog without an answer";
    EXPECT_EQ(dlg.SelDevtype(), dt_qrixc);
}

TEST_F(SmallDialogs, BuildModeDialogMapsTheSelection) {
    StartWith("English.ini");
    Tselbuildvspmodew dlg;
    EXPECT_EQ(ButtonTexts(dlg.UI_SelBuildvspmode()),
              QStringList({GetMsgText("msg_usedevscan"), GetMsgText("msg_createdefvcom")}));
    EXPECT_EQ(dlg.SelBulidvspmode(), bvm_muster) << "entry 0 is preselected";
    // Index -1 stands for a group without a checked entry, which must give bvm_none and not the
    // mode of the first entry.
    for (auto [index, mode] : {std::pair{1, bvm_defvsp}, {0, bvm_muster}, {-1, bvm_none}}) {
        dlg.UI_SelBuildvspmode()->SetItemIndex(index);
        EXPECT_EQ(dlg.SelBulidvspmode(), mode) << index;
    }
    // By keyboard: Down chooses the next entry at once, Return answers.
    dlg.UI_SelBuildvspmode()->SetItemIndex(0);
    bool focused = false;
    OnNextModal<Tselbuildvspmodew>([&](Tselbuildvspmodew* w) {
        QTest::qWaitForWindowActive(w);
        QWidget* f = QApplication::focusWidget();
        focused = f != nullptr;
        // Without a focused widget the keys have no target; rejecting ends exec(), so the test
        // fails instead of hanging.
        if (!f) return w->reject();
        QTest::keyClick(f, Qt::Key_Down);
        // Focus is looked up again because Down has moved it to the newly checked button.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    });
    EXPECT_EQ(dlg.exec(), QDialog::Accepted);
    EXPECT_TRUE(focused);
    EXPECT_EQ(dlg.SelBulidvspmode(), bvm_defvsp);
}

TEST_F(SmallDialogs, BindDialogEditsAndSavesTheSection) {
    StartWith("English.ini");
    // The section holds a path that contains '=' and the same path twice, the two cases in which a
    // list of keys and values could lose something.
    PutSection("bindapp", {"a=/opt/one", "b=/opt/two=x", "c=/opt/one"});
    QString askedStart;
    // Stands in for the file dialog: it notes the folder the dialog would start in and answers
    // with a fixed path. Returning true means a file was chosen.
    SetProgramFilePicker([&](const QString& start, QString& file, QWidget*) {
        askedStart = start;
        file = "/usr/local/bin/tool";
        return true;
    });
    {
        Tbindappw dlg;
        EXPECT_EQ(dlg.Programs(), QStringList({"/opt/one", "/opt/two=x", "/opt/one"}));
        dlg.findChild<QAction*>("act_selexecfile")->trigger();
        EXPECT_EQ(askedStart, QDir::homePath());
        EXPECT_EQ(dlg.Programs().last(), "/usr/local/bin/tool");

        auto* list = dlg.findChild<QListWidget*>("UI_ExecFileList");
        QAction* clear = dlg.findChild<QAction*>("act_clearbind");
        list->setCurrentRow(-1);
        clear->trigger();
        EXPECT_EQ(dlg.Programs().size(), 4) << "nothing selected, nothing removed";
        list->setCurrentRow(1);
        clear->trigger();
        // Row 1 was "/opt/two=x"; the entries around it keep their order.
        EXPECT_EQ(dlg.Programs(), QStringList({"/opt/one", "/opt/one", "/usr/local/bin/tool"}));

        // Saved through its button: the section holds the list exactly, equal paths both kept.
        dlg.findChild<QPushButton*>("BitBtn1")->click();
        // The keys are made anew from the position in the list, so the old keys a, b and c are
        // gone from the file.
        EXPECT_EQ(SectionOnDisk("bindapp"),
                  QStringList({"Program0=/opt/one", "Program1=/opt/one", "Program2=/usr/local/bin/tool"}));
        EXPECT_EQ(sink_->shown, QStringList{GetMsgText("msg_bindappscuess")});

        // Escape presses the cancel button; a removal that is not saved is gone once the
        // dialog closes.
        list->setCurrentRow(0);
        // Escape takes the selected entry off the list but leaves the dialog open: three entries
        // become two. BitBtn3 then closes it without saving, and the next dialog shows all three
        // again.
        QTest::keyClick(&dlg, Qt::Key_Escape);
        EXPECT_EQ(dlg.Programs(), QStringList({"/opt/one", "/usr/local/bin/tool"}));
        dlg.findChild<QPushButton*>("BitBtn3")->click();
    }
    {
        Tbindappw dlg;
        EXPECT_EQ(dlg.Programs(), QStringList({"/opt/one", "/opt/one", "/usr/local/bin/tool"}));
        auto* list = dlg.findChild<QListWidget*>("UI_ExecFileList");
        for (int i = 0; i < 3; ++i) {
            // Row 0 each time, since the remaining rows move up after a removal.
            list->setCurrentRow(0);
            dlg.findChild<QAction*>("act_clearbind")->trigger();
        }
        dlg.findChild<QAction*>("act_finabind")->trigger();
    }
    EXPECT_FALSE(IniStore(home_.file("ZELK.INI")).HasSection("bindapp")) << "an empty list erases the section";
}

TEST_F(SmallDialogs, BindLinesKeepEveryPathUnderAKeyOfItsOwn) {
    // No language: the template is missing, the fallback key still keeps the lines apart.
    StartWith("");
    QStringList used;
    EXPECT_EQ(Tbindappw::BindLine(0, "/a b/c=d", used), "App0=/a b/c=d");
    EXPECT_EQ(Tbindappw::BindLine(1, "/a b/c=d", used), "App1=/a b/c=d");
    // Keys are compared without regard to case: "app2" is taken, so "App2" gets a suffix and
    // becomes "App2_2".
    used = QStringList{"app2"};
    EXPECT_EQ(Tbindappw::BindLine(2, "/x", used), "App2_2=/x");
}

TEST_F(SmallDialogs, AboutBoxShowsTheLanguageText) {
    StartWith("English.ini");
    {
        Taboutw about;
        EXPECT_EQ(about.TitleText(), GetMsgText("about_label"));
        EXPECT_EQ(about.AboutText(), LangSectionLines("about").join('\n'));
        EXPECT_TRUE(about.AboutText().startsWith("dorvek turns")) << about.AboutText().toStdString();
    }
    // The scope above has already destroyed the first box, so nothing from the old language is in
    // use when the configuration is freed and started again without one.
    FreeGlobalConfig();
    StartWith("");
    Taboutw about;
    EXPECT_EQ(about.AboutText(), "");
}

TEST_F(SmallDialogs, ChooseRunModeThroughTheDialogs) {
    struct Case {
        int devIndex, buildIndex;
        bool closeBuildDialog;
        const char* runMode;
        TRunMode mode;
        QStringList vsp;
    } cases[] = {
        {1, 1, false, "Server", rm_slave, {"COM7=0.0.0.0:6001;Active;Server", "COM8=0.0.0.0:6002;Active;Server"}},
        {0, 0, false, "Client", rm_master, {"COM1=10.0.0.1:1;Active;Client"}},
        // Closed without OK: the selection as it stands counts.
        {4, 1, true, "UDP_BC", rm_udpb, {}},
    };
    // Answers both questions and checks the mode, the stored RunMode and the [VSP] section. Build
    // entry 1 replaces [VSP] with the default ports of the chosen mode, so the server case ends
    // with the two RTC_Def lines; entry 0 keeps COM1. The UDP case has no default ports in the
    // file and ends with an empty section.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runMode);
        StartWith("English.ini");
        PutSection("RTC_Def", {"COM7=0.0.0.0:6001;Active;Server", "COM8=0.0.0.0:6002;Active;Server"});
        PutSection("VSP", {"COM1=10.0.0.1:1;Active;Client"});
        OnNextModal<Tselrunmodew>([&](Tselrunmodew* w) {
            EXPECT_EQ(w->UISelRumMode()->ItemIndex(), 0);
            w->UISelRumMode()->SetItemIndex(c.devIndex);
            // The second question follows as soon as the first is answered, so its handler must be
            // registered before the click on OK below.
            OnNextModal<Tselbuildvspmodew>([&](Tselbuildvspmodew* b) {
                b->UI_SelBuildvspmode()->SetItemIndex(c.buildIndex);
                if (c.closeBuildDialog) b->close();
                else b->BitBtn1()->click();
            });
            w->BitBtn1()->click();
        });
        TRunMode mode = rm_none;
        EXPECT_TRUE(ChooseRunMode(mode, DialogRunModeQuestions()));
        EXPECT_EQ(mode, c.mode);
        QString stored;
        IniStore(home_.file("ZELK.INI")).ReadString("GlobalSet", "RunMode", stored);
        EXPECT_EQ(stored, c.runMode);
        EXPECT_EQ(SectionOnDisk("VSP"), c.vsp);
        FreeGlobalConfig();
    }
}

// A stop signal closes the open question (kDialogStopped): that is no answer, so nothing is
// written, at either of the two questions.
TEST_F(SmallDialogs, AStoppedQuestionIsNoAnswer) {
    for (bool atBuildMode : {false, true}) {
        SCOPED_TRACE(atBuildMode ? "build mode" : "run mode");
        StartWith("English.ini");
        PutSection("RTS_Def", {"COM3=10.0.0.3:1;Active;Client"});
        PutSection("VSP", {"COM1=10.0.0.1:1;Active;Client"});
        // The text of the whole file is compared, so a rewritten RunMode would show as well as a
        // replaced [VSP]. The two sections name different ports for the same reason.
        const std::string before = ReadFile(home_.file("ZELK.INI"));
        OnNextModal<Tselrunmodew>([&](Tselrunmodew* w) {
            if (!atBuildMode) return w->done(kDialogStopped);
            OnNextModal<Tselbuildvspmodew>([&](Tselbuildvspmodew* b) {
                b->UI_SelBuildvspmode()->SetItemIndex(1);  // default ports: would replace [VSP]
                b->done(kDialogStopped);
            });
            w->BitBtn1()->click();
        });
        TRunMode mode = rm_none;
        EXPECT_FALSE(ChooseRunMode(mode, DialogRunModeQuestions()));
        EXPECT_EQ(ReadFile(home_.file("ZELK.INI")), before);
        FreeGlobalConfig();
    }
}

namespace {

// Time as the test says; every reading may move it on.
struct FakeClock {
    qint64 now = 0;
    qint64 step = 0;   // added at every reading
    Tshowcreateprocw::Clock clock() {
        // The function holds a pointer to this object, so the clock must neither move nor be
        // destroyed while a window uses it. The tests declare it before the window, which is
        // therefore destroyed first.
        return [this] { return now += step; };
    }
};

// Hands the build's progress to a window the test keeps, moving the clock on per port.
class ForwardProgress : public TBuildProgress {
public:
    // The build owns and drops its progress object, while the window behind this one stays alive
    // for the checks after the build.
    ForwardProgress(Tshowcreateprocw* w, FakeClock* c, qint64 perPort) : w_(w), c_(c), perPort_(perPort) {}
    void SetAllDevNum(int n) override { w_->SetAllDevNum(n); }
    void ShowCreateProgress(const QString& name) override {
        // Time moves before the window is told. At 200 ms per port, COM3 is announced at 600 ms
        // and is the first port past the 500 ms limit.
        c_->now += perPort_;
        w_->ShowCreateProgress(name);
    }

private:
    Tshowcreateprocw* w_;
    FakeClock* c_;
    qint64 perPort_;
};

// Counts the paints a widget gets.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        // Returning false passes the event on, so the widget still paints. The filter sees the
        // events of the widget it is installed on, not those of its children.
        return false;
    }
};

}  // namespace

TEST_F(SmallDialogs, ProgressWindowStaysAwayFromQuickBuilds) {
    StartWith("English.ini");
    FakeClock c;
    c.step = 10;
    Tshowcreateprocw w(nullptr, c.clock());
    w.SetAllDevNum(3);
    // The clock is read twice while constructing, once in SetAllDevNum and once per port. At 10 ms
    // a reading, COM3 comes 50 ms after the start, far below the 500 ms needed.
    for (const char* name : {"COM1", "COM2", "COM3"}) w.ShowCreateProgress(name);
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(w.UI_ShowCreateVSPNum()->text(), "3/3");
}

TEST_F(SmallDialogs, ProgressWindowFollowsTheBuild) {
    StartWith("English.ini");
    QStringList lines;
    for (int i = 1; i <= 8; ++i) lines << QString("COM%1=127.0.0.1:%2;Active;Client").arg(i).arg(6000 + i);
    // The two inserted lines cannot be built. They count towards the total of ten but are not
    // announced, which is why the display ends at 8/10.
    lines.insert(3, "COM20=no endpoint");
    lines.insert(6, "COM21=127.0.0.1:0;Active;Client");
    PutSection("VSP", lines);

    FakeClock c;
    Tshowcreateprocw w(nullptr, c.clock());
    TBaseBuildIntfClass manager;
    manager.SetGConfig_ini(GConfig);
    manager.Runmode = rm_master;
    manager.OnSkipLine = [](const QString&, int, const QString&) {};
    manager.SetProgressFactory([&] { return std::make_unique<ForwardProgress>(&w, &c, 200); });
    manager.BuildAllVSP();

    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.UI_ShowCreateVSPNum()->text(), "8/10");
    EXPECT_EQ(w.UI_ShowCurrSerialName()->text(), "COM8");
    EXPECT_EQ(w.ProgressBar1()->value(), 8);
    EXPECT_EQ(w.ProgressBar1()->maximum(), 10);
    // Seven ports in 1.4 s, three lines to go: about a second.
    EXPECT_EQ(w.RemainingText(), FormatMsg(GetMsgText("fmt_buildremaining"), {1}));
}

TEST_F(SmallDialogs, ProgressWindowRepaintsAtMostEveryFiftyMilliseconds) {
    StartWith("English.ini");
    FakeClock c;
    Tshowcreateprocw w(nullptr, c.clock());
    PaintCounter counter;
    w.installEventFilter(&counter);
    w.SetAllDevNum(2048);
    // The limit itself is enough: the window appears when exactly 500 ms have passed.
    c.now = Tshowcreateprocw::kShowAfterMs;
    w.ShowCreateProgress("COM1");
    ASSERT_TRUE(w.isVisible());
    const int before = counter.paints;
    EXPECT_GT(before, 0) << "shown at once, without an event loop";
    EXPECT_TRUE(w.RemainingText().isEmpty()) << "no estimate without a basis";
    // 2047 more ports at 1 ms each leave room for 2047 / 50 = 40 paints; the checks below allow
    // one more or one less.
    for (int i = 2; i <= 2048; ++i) {
        c.now += 1;
        w.ShowCreateProgress(QString("COM%1").arg(i));
    }
    const int painted = counter.paints - before;
    EXPECT_GE(painted, 2047 / 50 - 1);
    EXPECT_LE(painted, 2047 / 50 + 1);
}

TEST_F(SmallDialogs, FormsTakeTheirCaptionsFromTheLanguageFile) {
    for (const char* lang : {"Chinese.ini", "English.ini"}) {
        SCOPED_TRACE(lang);
        StartWith(lang);
        const QString file = "Language/" + QString(lang);
        std::vector<std::unique_ptr<QWidget>> forms;
        forms.emplace_back(new Tselrunmodew);
        forms.emplace_back(new Tselbuildvspmodew);
        forms.emplace_back(new Tbindappw);
        forms.emplace_back(new Taboutw);
        forms.emplace_back(new Tshowcreateprocw);
        // A form's object name is both its section in the language file and the start of its
        // caption key.
        for (const auto& f : forms) {
            const QString name = f->objectName();
            EXPECT_EQ(f->windowTitle(), Stored(file, name, name + ".Caption")) << name.toStdString();
        }
        EXPECT_EQ(forms[2]->findChild<QPushButton*>("BitBtn3")->text(), Stored(file, "bindappw", "act_close.Caption"));
        EXPECT_EQ(forms[1]->findChild<TRadioGroup*>()->title(),
                  Stored(file, "selbuildvspmodew", "UI_SelBuildvspmode.Caption"));
        // Every key the forms read is in the shipped file: nothing was written back.
        EXPECT_EQ(WrittenBack(home_.file(file)), QStringList()) << "keys missing from the shipped file";
        // The forms go before the configuration they were translated from is freed.
        forms.clear();
        FreeGlobalConfig();
    }
    // Without a language file the captions set in the code remain.
    StartWith("");
    EXPECT_EQ(Tshowcreateprocw().windowTitle(), "正在创建虚拟串口。。。");
    EXPECT_EQ(Tselrunmodew().windowTitle(), "选择工作模式");
}

TEST_F(SmallDialogs, MessageBoxesAnswerAsClicked) {
    StartWith("English.ini");
    // The real sink replaces the recording one here, so the boxes open and block until a handler
    // answers them.
    auto boxes = std::make_shared<TMsgBoxSink>();
    SetMsgBoxSink(boxes);
    struct Case {
        const char* what;
        std::function<void(QMessageBox*)> answer;
        bool yes;
    } cases[] = {
        {"Yes", [](QMessageBox* b) { b->button(QMessageBox::Yes)->click(); }, true},
        {"No", [](QMessageBox* b) { b->button(QMessageBox::No)->click(); }, false},
        {"Escape", [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Escape); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool noIsDefault = false;
        QString title;
        OnNextModal<QMessageBox>([&](QMessageBox* b) {
            // With No as the default button, pressing Return does not confirm a question by
            // accident. Escape must count as No too, as the third case checks.
            noIsDefault = b->defaultButton() == b->button(QMessageBox::No);
            title = b->windowTitle();
            c.answer(b);
        });
        EXPECT_EQ(AskYesNo("Go on?", "Question"), c.yes);
        EXPECT_TRUE(noIsDefault);
        EXPECT_EQ(title, "Question");
    }

    // Errors and notices: icon and title by kind. A raised error is shown once, here by the
    // sink; a sink whose application reports escaped errors leaves it to that report.
    QStringList seen;
    // Notes icon, title and text in one line, then closes the box so that the blocked call can go
    // on.
    auto record = [&](QMessageBox* b) {
        seen << QString("%1|%2|%3").arg(int(b->icon())).arg(b->windowTitle(), b->text());
        b->button(QMessageBox::Ok)->click();
    };
    OnNextModal<QMessageBox>(record);
    ShowInfoMsg("done");
    OnNextModal<QMessageBox>(record);
    // The error is raised after its box was answered; the line in seen proves the box was there.
    EXPECT_THROW(ShowErrorMsg("broken", "T", true), ZelkError);
    EXPECT_EQ(seen, QStringList({QString("%1|%2|done").arg(int(QMessageBox::Information)).arg(GetMsgText("fmt_normal_title")),
                                 QString("%1|%2|broken").arg(int(QMessageBox::Critical)).arg(GetMsgText("fmt_error_title"))}));
    SetMsgBoxSink(std::make_shared<TMsgBoxSink>(true));
    int shown = 0;
    // The box must not open now, so OnNextModal has nothing to wait for. Should one open all the
    // same, the timer counts and closes it, and the test fails on the count instead of blocking.
    QTimer closer;  // runs only inside a box's own loop
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* b = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            ++shown;
            b->button(QMessageBox::Ok)->click();
        }
    });
    closer.start(5);
    EXPECT_THROW(ShowErrorMsg("again", "T", true), ZelkError);
    EXPECT_EQ(shown, 0);
}
