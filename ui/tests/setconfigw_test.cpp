// The Options dialog over a scratch home started by the program's own start sequence: the
// round trip of every GlobalSet key through the controls, Cancel, records it cannot show, the
// lists' edge values, numbers checked as typed, a settings file that cannot be written, the
// keyboard, and the translation in both languages.
#include "core/autostart.h"
#include "core/globals.h"
#include "core/inistore.h"
#include "core/msgtext.h"
#include "ui/setconfigw.h"
#include "ui/tests/desktophome.h"
#include "ui/tests/modal.h"
#include "ui/zelkw.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <set>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace zelk;
using namespace zelk::testing;

void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// A settings file with comments, blank lines and keys of nobody's concern around the keys
// the dialog writes.
const std::string kIni =
    "; settings of the test\n"
    "RunMode=Client\n"
    "AutoStartWithWindows=0\n"
    "   ; an indented comment between keys\n"
    "Syn_CmdReportMode=2\n"
    "SimpIntf=0\n"
    "TCPIPIntf=1\n"
    "CustomKey = kept as it is \n"
    "\n"
    "[thread_priority_list]\n"
    "0=Normal\n"
    "1=Higher\n"
    "2=Highest\n"
    "3=Time critical\n"
    "4=Lower\n"
    "\n"
    "; the mappings\n"
    "[VSP]\n";

class OptionsDialog : public DesktopHome {
protected:
    OptionsDialog() {
        hadXdg_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        savedXdg_ = qgetenv("XDG_CONFIG_HOME");
        // Saving applies the autostart entry: it must land in a scratch folder.
        qputenv("XDG_CONFIG_HOME", xdg_.path().toUtf8());
    }
    ~OptionsDialog() override {
        if (hadXdg_) qputenv("XDG_CONFIG_HOME", savedXdg_);
        else qunsetenv("XDG_CONFIG_HOME");
    }
    std::string FileText() const { return ReadFile(home.file("ZELK.INI")); }
    QString StoredGlobal(const QString& key) const {
        QString v;
        IniStore(home.file("ZELK.INI")).ReadString(kSecGlobalSet, key, v);
        return v;
    }
    // Runs the Options action with `answer` driving the dialog; the result of the action.
    bool Configure(std::function<void(Tsetconfigw*)> answer) {
        OnNextModal<Tsetconfigw>(std::move(answer));
        return ConfigureGlobalSettings(nullptr);
    }
    bool AutoStartEntryExists() const { return QFileInfo::exists(AutoStartEntryPath()); }

    TempDir xdg_;
    bool hadXdg_ = false;
    QByteArray savedXdg_;
};

template <typename W>
W* Find(QWidget* dlg, const char* name) {
    W* w = dlg->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// Replaces a number edit's text the way a user does: select all, type.
void TypeNumber(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

// One control set by the test and the line the save must leave in the file.
struct Setting {
    const char* control;
    QVariant value;  // bool: check box, int: list index, QString: typed into a number edit
    const char* key;
    const char* stored;
};

void Apply(QWidget* dlg, const Setting& s) {
    if (s.value.typeId() == QMetaType::Bool) Find<QCheckBox>(dlg, s.control)->setChecked(s.value.toBool());
    else if (s.value.typeId() == QMetaType::Int) Find<QComboBox>(dlg, s.control)->setCurrentIndex(s.value.toInt());
    else TypeNumber(Find<QLineEdit>(dlg, s.control), s.value.toString());
}

QStringList Lines(const std::string& text) { return QString::fromStdString(text).split('\n'); }

}  // namespace

TEST_F(OptionsDialog, OkWritesEveryKeyAndLeavesEveryOtherLineAsItWas) {
    Start(kIni);
    const std::string before = FileText();
    // Numbers before the switches that disable them, as a user must.
    const Setting settings[] = {
        {"UIBootWithWindows", true, "AutoStartWithWindows", "1"},
        {"UIBootInitVSP", false, "boot_initvsp", "0"},
        {"UIBootRestVSP", true, "Start_restvsp", "1"},
        {"UIQuitIgnoreOpenSerial", true, "Exit_IgnoreOpenVSP", "1"},
        {"UIEnMuster", false, "endevscan", "0"},
        {"UIShowPP", 4, "process_priority", "4"},
        {"UIShowTP", 3, "thread_priority", "3"},
        {"UIBootIntfMode", 1, "Start_FormMode", "2"},
        {"UI_IntfUpdateinterval", QString("7"), "GUIUpdateInterval", "7"},
        {"UIKeepalivetime", QString("3000"), "keepalivetime", "3000"},
        {"UIKeepaliveinterval", QString("700"), "keepaliveinterval", "700"},
        {"UIEnableKeepALive", false, "enablekeepalive", "0"},
        {"UIEnableKeepCnt", 1, "enKeepConnect", "1"},
        {"UIReCntinterval", QString("250"), "RetryCntinterval", "250"},
        {"UITCPIPTimeout", QString("900"), "Networktimeout", "900"},
        {"UI_WhenCloseBufMod", 1, "WhenVSPCloseBufMode", "1"},
        {"UI_SynProt", 2, "synprot", "4"},
        {"UICmdPort", QString("6200"), "Syn_CmdPort", "6200"},
        {"UICmdTmo", QString("800"), "Syn_CmdTimeout", "800"},
        {"UI_CmdReadTmo", QString("60"), "Syn_CmdReadTimeout", "60"},
        {"UI_CmdWaitTmo", QString("70"), "Syn_CmdExecTimeout", "70"},
        {"UI_SelSynMode", 0, "Syn_SynDevMode", "0"},
        {"UIEnableSynParam", false, "SynRemoteDev", "0"},
        {"UI_STNBufMode", 1, "STNbufferMode", "1"},
    };
    EXPECT_TRUE(Configure([&](Tsetconfigw* w) {
        for (const Setting& s : settings) Apply(w, s);
        EXPECT_TRUE(w->InvalidReason().isEmpty()) << w->InvalidReason().toStdString();
        Find<QPushButton>(w, "BitBtn1")->click();
    }));

    std::map<QString, QString> expected;
    for (const Setting& s : settings) expected[QString(s.key).toLower()] = s.stored;
    // Saved unchanged although no control shows it.
    expected["syn_cmdreportmode"] = "2";
    const QStringList old = Lines(before), now = Lines(FileText());
    ASSERT_EQ(now.size(), old.size()) << FileText();
    std::set<QString> written;
    for (qsizetype i = 0; i < old.size(); ++i) {
        const QString key = now[i].section('=', 0, 0).trimmed().toLower();
        if (now[i].startsWith(';') || !expected.count(key) || written.count(key)) {
            EXPECT_EQ(now[i], old[i]) << "line " << i + 1 << " changed";
            continue;
        }
        written.insert(key);
        EXPECT_EQ(now[i], old[i].section('=', 0, 0) + "=" + expected[key]) << "line " << i + 1;
    }
    EXPECT_EQ(written.size(), expected.size()) << "a key the dialog saves is missing from the file";
    EXPECT_EQ(StoredGlobal("RunMode"), "Client");
    EXPECT_EQ(StoredGlobal("TCPIPIntf"), "1");
    EXPECT_TRUE(AutoStartEntryExists()) << "the autostart entry follows the saved value at once";
    EXPECT_EQ(boxes->shown, QStringList{GetMsgText("msg_restartsoftapply")});

    // The next opening shows what was saved, and saving it again changes nothing.
    const std::string saved = FileText();
    EXPECT_TRUE(Configure([&](Tsetconfigw* w) {
        EXPECT_EQ(Find<QComboBox>(w, "UI_SynProt")->currentIndex(), 2);
        EXPECT_EQ(Find<QLineEdit>(w, "UI_IntfUpdateinterval")->text(), "7");
        EXPECT_FALSE(Find<QLineEdit>(w, "UIKeepalivetime")->isEnabled());
        EXPECT_FALSE(Find<QComboBox>(w, "UI_SynProt")->isEnabled());
        Find<QPushButton>(w, "BitBtn1")->click();
    }));
    EXPECT_EQ(FileText(), saved);
}

TEST_F(OptionsDialog, CancelChangesNothing) {
    Start(kIni);
    // A key missing when the dialog opens gets its default written by the loading.
    GConfig->DeleteKey(kSecGlobalSet, "keepalivetime");
    ASSERT_TRUE(GConfig->Flush());
    for (const char* how : {"button", "Escape"}) {
        SCOPED_TRACE(how);
        EXPECT_FALSE(Configure([&](Tsetconfigw* w) {
            TypeNumber(Find<QLineEdit>(w, "UICmdPort"), "7000");
            Find<QCheckBox>(w, "UIBootWithWindows")->setChecked(true);
            if (std::string(how) == "button") Find<QPushButton>(w, "BitBtn2")->click();
            else QTest::keyClick(w, Qt::Key_Escape);
        }));
        EXPECT_EQ(StoredGlobal("keepalivetime"), "2000");
        EXPECT_EQ(StoredGlobal("Syn_CmdPort"), "6100");
    }
    const std::string before = FileText();
    EXPECT_FALSE(Configure([](Tsetconfigw* w) { w->reject(); }));
    EXPECT_EQ(FileText(), before);
    EXPECT_FALSE(AutoStartEntryExists());
    EXPECT_TRUE(boxes->shown.isEmpty());
}

// Stored values the dialog cannot show: it never opens, and says why.
TEST_F(OptionsDialog, RecordsItCannotShowEndTheActionWithTheReason) {
    const std::tuple<const char*, std::string, const char*> cases[] = {
        {"process class outside the table", "RunMode=Client\nprocess_priority=9\n[thread_priority_list]\n0=a\n1=b\n2=c\n3=d\n4=e\n",
         "msg_options_badvalue"},
        {"no thread priority list", "RunMode=Client\nthread_priority=0\n", "msg_options_nolist"},
        {"thread index beyond the list", "RunMode=Client\nthread_priority=3\n[thread_priority_list]\n0=Normal\n1=Higher\n",
         "msg_options_badvalue"},
    };
    for (const auto& [what, ini, why] : cases) {
        SCOPED_TRACE(what);
        Start(ini);
        boxes->shown.clear();  // the start's own notices
        const std::string before = FileText();
        bool shown = false;
        QTimer closer;  // runs only inside a modal loop, which must not start
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (auto* w = qobject_cast<Tsetconfigw*>(QApplication::activeModalWidget())) {
                shown = true;
                w->reject();
            }
        });
        closer.start(5);
        EXPECT_FALSE(ConfigureGlobalSettings(nullptr));
        EXPECT_FALSE(shown);
        EXPECT_EQ(FileText(), before);
        EXPECT_EQ(boxes->shown, QStringList{GetMsgText(why)});
        FreeGlobalConfig();
    }
}

// Stored values outside a list show no selection; a protocol not offered is kept as stored (an
// OK for other settings must not change it), the start mode 0 saves as 0; the
// keep-connection group is the client's and is still saved in the other modes.
TEST_F(OptionsDialog, ListsShowWhatTheyCanAndSaveTheRest) {
    struct Case {
        const char* ini;
        int synIndex, formIndex;
        bool keepCntEnabled;
        const char* synSaved;
        const char* formSaved;
    } cases[] = {
        {"RunMode=Client\nsynprot=4\nStart_FormMode=3\n", 2, 2, true, "4", "3"},
        {"RunMode=Server\nsynprot=2\nStart_FormMode=0\n", -1, -1, false, "2", "0"},
        {"RunMode=UDP_BC\nsynprot=3\nStart_FormMode=1\n", -1, 0, false, "3", "1"},
        {"RunMode=Client\nsynprot=1\nStart_FormMode=2\n", 1, 1, true, "1", "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        Start(c.ini + kIni.substr(kIni.find('[')));
        EXPECT_TRUE(Configure([&](Tsetconfigw* w) {
            EXPECT_EQ(Find<QComboBox>(w, "UI_SynProt")->currentIndex(), c.synIndex);
            EXPECT_EQ(Find<QComboBox>(w, "UIBootIntfMode")->currentIndex(), c.formIndex);
            EXPECT_EQ(Find<QGroupBox>(w, "UIKeepCnt")->isEnabled(), c.keepCntEnabled);
            EXPECT_EQ(Find<QComboBox>(w, "UIEnableKeepCnt")->isEnabled(), c.keepCntEnabled);
            EXPECT_EQ(Find<QLineEdit>(w, "UIReCntinterval")->isEnabled(), c.keepCntEnabled);
            // Set while enabled; a disabled group keeps what it holds and saves it.
            Find<QComboBox>(w, "UIEnableKeepCnt")->setCurrentIndex(1);
            Find<QLineEdit>(w, "UIReCntinterval")->setText("1500");
            Find<QPushButton>(w, "BitBtn1")->click();
        }));
        EXPECT_EQ(StoredGlobal("synprot"), c.synSaved);
        EXPECT_EQ(StoredGlobal("Start_FormMode"), c.formSaved);
        EXPECT_EQ(StoredGlobal("enKeepConnect"), "1");
        EXPECT_EQ(StoredGlobal("RetryCntinterval"), "1500");
        FreeGlobalConfig();
    }
    // The next start reads a saved -1 as missing and writes the default.
    Start("RunMode=Client\nsynprot=-1\n");
    EXPECT_EQ(GGlobalSet.synprot, 0);
    EXPECT_EQ(StoredGlobal("synprot"), "0");
}

TEST_F(OptionsDialog, NumbersAreCheckedAsTypedAndOkRefusesOutOfRange) {
    Start(kIni);
    const std::string before = FileText();
    int refusals = 0;
    EXPECT_TRUE(Configure([&](Tsetconfigw* w) {
        w->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(w));
        auto* port = Find<QLineEdit>(w, "UICmdPort");
        TypeNumber(port, "6a2-");
        EXPECT_EQ(port->text(), "62") << "only digits can be typed";
        EXPECT_TRUE(w->InvalidReason().isEmpty());
        struct Bad {
            const char* control;
            const char* text;
            int min, max;
        } bad[] = {{"UICmdPort", "70000", 1, 65535}, {"UI_IntfUpdateinterval", "61", 0, 60},
                   {"UIKeepalivetime", "999", 1000, 7200000}, {"UITCPIPTimeout", "", 1, 60000}};
        for (const Bad& b : bad) {
            SCOPED_TRACE(b.control);
            auto* edit = Find<QLineEdit>(w, b.control);
            const QString kept = edit->text();
            TypeNumber(edit, b.text);
            EXPECT_EQ(w->FirstInvalidNumber(), edit);
            EXPECT_TRUE(w->InvalidReason().contains(QString::number(b.max))) << w->InvalidReason().toStdString();
            // OK is refused with the reason; the dialog stays with the entry as typed.
            boxes->shown.clear();
            Find<QPushButton>(w, "BitBtn1")->click();
            EXPECT_TRUE(w->isVisible());
            EXPECT_EQ(edit->text(), b.text);
            ASSERT_EQ(boxes->shown.size(), 1);
            EXPECT_TRUE(boxes->shown[0].contains(QString::number(b.min)) && boxes->shown[0].contains(QString::number(b.max)))
                << boxes->shown[0].toStdString();
            EXPECT_EQ(QApplication::focusWidget(), edit) << "the refused field takes the focus";
            ++refusals;
            edit->setText(kept);
            EXPECT_EQ(w->FirstInvalidNumber(), nullptr);
        }
        EXPECT_TRUE(w->InvalidReason().isEmpty());
        Find<QPushButton>(w, "BitBtn1")->click();
    }));
    EXPECT_EQ(refusals, 4);
    EXPECT_EQ(StoredGlobal("Syn_CmdPort"), "62");
    EXPECT_NE(FileText(), before);
}

TEST_F(OptionsDialog, UnwritableSettingsFileKeepsTheOldValues) {
    // A flush that fails at its commit works for root too; the real folder case follows.
    struct Case {
        const char* what;
        int failFrom;   // the first failing flush of the save, counting from 1
        int failCount;  // how many fail from there
    } cases[] = {
        {"every write fails", 1, 1000},
        {"the file fails half way once", 6, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start(kIni);
        const std::string before = FileText();
        const QByteArray memoryBefore = GConfig->Serialize();
        int flushes = 0;
        GConfig->SetBeforeCommitHook([&] {
            ++flushes;
            return flushes < c.failFrom || flushes >= c.failFrom + c.failCount;
        });
        int shows = 0;
        std::function<void(Tsetconfigw*)> answer = [&](Tsetconfigw* w) {
            ++shows;
            if (shows == 2) {
                // Shown again with the entries as they were.
                EXPECT_EQ(Find<QLineEdit>(w, "UICmdPort")->text(), "6200");
                w->reject();
                return;
            }
            Find<QCheckBox>(w, "UIBootWithWindows")->setChecked(true);
            TypeNumber(Find<QLineEdit>(w, "UICmdPort"), "6200");
            OnNextModal<Tsetconfigw>(answer);
            Find<QPushButton>(w, "BitBtn1")->click();
        };
        OnNextModal<Tsetconfigw>(answer);
        EXPECT_FALSE(ConfigureGlobalSettings(nullptr));
        EXPECT_EQ(shows, 2);
        EXPECT_EQ(FileText(), before);
        EXPECT_EQ(GConfig->Serialize(), memoryBefore);
        EXPECT_FALSE(AutoStartEntryExists()) << "the autostart entry went back to the old value";
        ASSERT_EQ(boxes->shown.size(), 1);
        EXPECT_TRUE(boxes->shown[0].startsWith(MsgFmt("fmt_savesettingsfalse", {""}))) << boxes->shown[0].toStdString();
        EXPECT_TRUE(boxes->shown[0].contains(home.file("ZELK.INI"))) << "the reason names the file";
        GConfig->SetBeforeCommitHook({});
        FreeGlobalConfig();
    }
}

TEST_F(OptionsDialog, ReadOnlyFolderRefusesTheSave) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders; the commit-hook test covers root";
    Start(kIni);
    const std::string before = FileText();
    ::chmod(home.path().toLocal8Bit().constData(), 0500);
    EXPECT_FALSE(Configure([](Tsetconfigw* w) {
        Find<QCheckBox>(w, "UIEnMuster")->setChecked(false);
        OnNextModal<Tsetconfigw>([](Tsetconfigw* again) { again->reject(); });
        Find<QPushButton>(w, "BitBtn1")->click();
    }));
    ::chmod(home.path().toLocal8Bit().constData(), 0700);
    EXPECT_EQ(FileText(), before);
    EXPECT_EQ(boxes->shown.size(), 1);
}

// Pages by Alt+letter, fields by their labels' letters, lists by arrows, Enter for OK.
TEST_F(OptionsDialog, UsableByKeyboardAlone) {
    Start(kIni);
    EXPECT_TRUE(Configure([&](Tsetconfigw* w) {
        auto* pages = Find<QTabWidget>(w, "PageControl1");
        w->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(w));
        QTest::keyClick(w, Qt::Key_N, Qt::AltModifier);
        EXPECT_EQ(pages->currentIndex(), 1);
        QTest::keyClick(w, Qt::Key_T, Qt::AltModifier);
        EXPECT_EQ(QApplication::focusWidget(), Find<QLineEdit>(w, "UITCPIPTimeout"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(QApplication::focusWidget(), "1234");
        // Choosing "hidden in the background" by keys brings its notice.
        QTest::keyClick(w, Qt::Key_G, Qt::AltModifier);
        QTest::keyClick(w, Qt::Key_S, Qt::AltModifier);
        auto* mode = Find<QComboBox>(w, "UIBootIntfMode");
        EXPECT_EQ(QApplication::focusWidget(), mode);
        QTest::keyClick(mode, Qt::Key_Down);
        QTest::keyClick(mode, Qt::Key_Down);
        EXPECT_EQ(boxes->shown, QStringList{GetMsgText("msg_sethidebg")});
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    }));
    EXPECT_EQ(StoredGlobal("Networktimeout"), "1234");
    EXPECT_EQ(StoredGlobal("Start_FormMode"), "3");
}

TEST_F(OptionsDialog, TranslatedCompletelyInBothLanguages) {
    const std::pair<QString, QStringList> cases[] = {
        {"English.ini", {"Options", "&Network", "Cancel", "Telnet COM-PORT-OPTION (RFC 2217)"}},
        {"Chinese.ini", {"选项", "网络参数(&N)", "放弃", "Telnet COM-PORT-OPTION (RFC 2217)"}},
    };
    for (const auto& [language, texts] : cases) {
        SCOPED_TRACE(language.toStdString());
        Start(kIni, language);
        const std::string before = LanguageFileText(language);
        {
            Tsetconfigw w;
            EXPECT_EQ(w.windowTitle(), texts[0]);
            EXPECT_EQ(Find<QTabWidget>(&w, "PageControl1")->tabText(1), texts[1]);
            EXPECT_EQ(Find<QPushButton>(&w, "BitBtn2")->text(), texts[2]);
            auto* prot = Find<QComboBox>(&w, "UI_SynProt");
            ASSERT_EQ(prot->count(), Tsetconfigw::SynProtocols().size());
            EXPECT_EQ(prot->itemText(2), texts[3]);
            EXPECT_EQ(Find<QComboBox>(&w, "UIShowPP")->count(), 6);
            EXPECT_EQ(Find<QComboBox>(&w, "UIShowTP")->itemText(3), "3=Time critical") << "the settings file's lines";
            for (QLabel* l : w.findChildren<QLabel*>()) EXPECT_FALSE(l->text().contains("Untranslated"));
        }
        EXPECT_EQ(LanguageFileText(language), before) << "a key the dialog reads is missing";
        EXPECT_EQ(WrittenBack(home.file("Language/" + language)), QStringList());
        FreeGlobalConfig();
    }
}

// The action is on in the menu and both pop-ups and opens the dialog.
TEST_F(OptionsDialog, MainWindowActionOpensTheDialog) {
    Start(kIni);
    Tzelkw window;
    QAction* action = window.Action("actConfigVSP");
    EXPECT_TRUE(action->isEnabled());
    EXPECT_TRUE(window.TrayMenu()->actions().contains(action));
    EXPECT_TRUE(window.ListMenu()->actions().contains(action));
    bool opened = false;
    OnNextModal<Tsetconfigw>([&](Tsetconfigw* w) {
        opened = w->parent() == &window;
        Find<QPushButton>(w, "BitBtn1")->click();
    });
    action->trigger();
    EXPECT_TRUE(opened);
    EXPECT_EQ(boxes->shown, QStringList{GetMsgText("msg_restartsoftapply")});
    window.Core().ReleaseForExit();
}
