// The manager's window against a unit root of its own (systemctl --root): registration and
// removal through its buttons, what the status label shows, the boxes a failure brings, its
// texts in each language, and the start that asks only for the device type.
#include "core/globals.h"
#include "core/inistore.h"
#include "core/msgtext.h"
#include "svcmanager/managerstartup.h"
#include "svcmanager/zelkservicemanw.h"
#include "ui/selbuildvspmodew.h"
#include "ui/selrunmodew.h"
#include "ui/tests/desktophome.h"
#include "ui/tests/modal.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

using namespace zelk;
using namespace zelk::testing;

void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// The home is started by each test.
class ManagerHome : public DesktopHome {};

class ServiceManager : public DesktopHome {
protected:
    void SetUp() override { Start("RunMode=Client\n"); }

    // A stand-in for the main program next to the manager: only its presence is checked.
    void PutDorvek() {
        WriteFile(programDir.file("dorvek"), "#!/bin/sh\n");
        QFile(programDir.file("dorvek")).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString UnitFile() const { return root.file("etc/systemd/system/ZELKService.service"); }
    QString Installed() const { return GetMsgText("msg_zelkserviceinstalled"); }
    QString NotInstalled() const { return GetMsgText("msg_zelkservicenotinstalled"); }
    // The boxes shown since the last call.
    QStringList TakeBoxes() {
        QStringList shown = boxes->shown;
        boxes->shown.clear();
        return shown;
    }
    // Waits for the timer to show `text`; a tick comes every second.
    static bool LabelShows(const TZELKServiceManW& w, const QString& text) {
        return WaitUntil([&] { return w.UI_ZELKServiceState()->text() == text; }, 2500);
    }

    TempDir root, programDir;
};

TEST_F(ServiceManager, ButtonsRegisterStartStopAndRemoveTheService) {
    PutDorvek();
    TZELKServiceManW w(root.path(), programDir.path());
    EXPECT_EQ(w.UI_ZELKServiceState()->text(), "Getting the state of the ZELK service") << "before the first tick";
    EXPECT_TRUE(w.Timer1()->isActive());
    EXPECT_EQ(w.Timer1()->interval(), 1000);
    ASSERT_TRUE(LabelShows(w, NotInstalled()));

    w.Button1()->click();
    EXPECT_EQ(TakeBoxes(), QStringList{GetMsgText("msg_ZELKServiceInstallsucess")});
    const std::string unit = ReadFile(UnitFile());
    EXPECT_NE(unit.find("Description=DADAzuzev\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos) << unit;
    const std::string exec = "ExecStart=\"" + programDir.str() + "/dorvek\" --service --home \"" + home.str() + "\"\n";
    EXPECT_NE(unit.find(exec), std::string::npos) << unit;
    EXPECT_TRUE(QFileInfo(root.file("etc/systemd/system/multi-user.target.wants/ZELKService.service")).isSymLink())
        << "registered but not enabled";
    EXPECT_TRUE(LabelShows(w, Installed()));

    // A second registration is refused, and the box says why.
    w.Button1()->click();
    QStringList shown = TakeBoxes();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0].startsWith(GetMsgText("msg_ZELKServiceInstallfalse") + "\n")) << shown[0].toStdString();
    EXPECT_TRUE(shown[0].contains("already exists")) << shown[0].toStdString();

    // A unit root has no running systemd: start and stop fail, with systemctl's reason.
    struct Failing {
        QPushButton* button;
        const char* key;
    } const failing[] = {{w.Button5(), "msg_zelkservicestartfalse"}, {w.Button2(), "msg_zelkservicestopfalse"}};
    for (const Failing& f : failing) {
        SCOPED_TRACE(f.key);
        f.button->click();
        shown = TakeBoxes();
        ASSERT_EQ(shown.size(), 1);
        EXPECT_TRUE(shown[0].startsWith(GetMsgText(f.key) + "\n")) << shown[0].toStdString();
        EXPECT_TRUE(shown[0].contains("--root")) << "systemctl's reason is missing: " << shown[0].toStdString();
    }

    // Removal does not depend on the stop (nothing runs here), and says nothing when it works.
    w.Button3()->click();
    EXPECT_EQ(TakeBoxes(), QStringList());
    EXPECT_FALSE(QFileInfo::exists(UnitFile()));
    EXPECT_FALSE(QFileInfo(root.file("etc/systemd/system/multi-user.target.wants/ZELKService.service")).isSymLink());
    EXPECT_TRUE(LabelShows(w, NotInstalled()));

    // Nothing left to remove: said, not passed over.
    w.Button3()->click();
    shown = TakeBoxes();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0].startsWith(GetMsgText("msg_zelkserviceremovefalse") + "\n")) << shown[0].toStdString();
    EXPECT_TRUE(shown[0].contains("does not exist")) << shown[0].toStdString();

    // Registered again after the removal.
    w.Button1()->click();
    EXPECT_EQ(TakeBoxes(), QStringList{GetMsgText("msg_ZELKServiceInstallsucess")});
    EXPECT_TRUE(LabelShows(w, Installed()));
}

TEST_F(ServiceManager, WithoutDorvekBesideItNothingIsRegistered) {
    TZELKServiceManW w(root.path(), programDir.path());
    w.Button1()->click();
    EXPECT_EQ(TakeBoxes(), QStringList{GetMsgText("msg_cantfindzelk")});
    EXPECT_FALSE(QFileInfo::exists(root.file("etc"))) << "something was written for a missing program";
    EXPECT_TRUE(LabelShows(w, NotInstalled()));
}

TEST_F(ServiceManager, ExitClosesTheWindow) {
    TZELKServiceManW w(root.path(), programDir.path());
    w.show();
    ASSERT_TRUE(w.isVisible());
    w.Button4()->click();
    EXPECT_FALSE(w.isVisible());
}

// Every text from the language's own section, none missing from the shipped files, and the
// window keeps its size with the longer texts.
TEST_F(ManagerHome, WindowInEachLanguage) {
    struct Case {
        QString language;
        QStringList texts;  // caption, label, Button1, Button5, Button2, Button3, Button4
    } const cases[] = {
        {"English.ini",
         {"ZELK service manager", "Getting the state of the ZELK service", "Install ZELK service", "Start ZELK service",
          "Stop ZELK service", "Remove ZELK service", "Exit"}},
        {"Chinese.ini",
         {"ZELK服务管理器", "正在取得ZELK服务状态", "安装ZELK服务", "启动ZELK服务", "停止ZELK服务", "删除ZELK服务", "退出"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language.toStdString());
        FreeGlobalConfig();
        Start("RunMode=Client\n", c.language);
        TempDir root;
        TZELKServiceManW w(root.path(), root.path());
        w.show();
        EXPECT_EQ(QStringList({w.windowTitle(), w.UI_ZELKServiceState()->text(), w.Button1()->text(),
                               w.Button5()->text(), w.Button2()->text(), w.Button3()->text(), w.Button4()->text()}),
                  c.texts);
        EXPECT_EQ(w.size(), QSize(295, 234)) << "a text does not fit the window";
        for (QPushButton* b : {w.Button1(), w.Button5(), w.Button2(), w.Button3(), w.Button4()})
            EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString() << " is cut off";
        EXPECT_EQ(WrittenBack(home.file("Language/" + c.language)), QStringList()) << "keys missing from the file";
    }
}

// A home without a run mode: only the device type is asked, and that type's default mappings
// replace section VSP before the run mode is written.
TEST_F(ManagerHome, StartWithoutRunModeTakesTheDefaultMappingsOfTheChosenDevice) {
    bool buildModeAsked = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (auto* b = qobject_cast<Tselbuildvspmodew*>(QApplication::activeModalWidget())) {
            buildModeAsked = true;
            b->BitBtn1()->click();
        }
    });
    watch.start(5);
    OnNextModal<Tselrunmodew>([](Tselrunmodew* w) {
        w->SetSelDevtype(dt_rtc);
        w->BitBtn1()->click();
    });
    Start("[RTC_Def]\nCOM7=0.0.0.0:6001;Active;Server\nCOM8=0.0.0.0:6002;Active;Server\n"
            "[VSP]\nCOM1=10.0.0.1:1;Active;Client\n",
            QStringLiteral("English.ini"), ManagerStartupHooks(nullptr));
    watch.stop();
    EXPECT_FALSE(buildModeAsked) << "the manager asked how to build the ports";
    EXPECT_EQ(GRunMode, rm_slave);
    IniStore onDisk(home.file("ZELK.INI"));
    QString stored;
    onDisk.ReadString("GlobalSet", "RunMode", stored);
    EXPECT_EQ(stored, "Server");
    EXPECT_EQ(onDisk.SectionLines("VSP"),
              QStringList({"COM7=0.0.0.0:6001;Active;Server", "COM8=0.0.0.0:6002;Active;Server"}));
}

}  // namespace
