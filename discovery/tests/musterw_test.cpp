// The discovery window offscreen: its translated captions, the password field, and the map,
// Telnet and change-IP actions over a list filled by hand (no network).
#include "core/globals.h"
#include "core/msgtext.h"
#include "discovery/musterw.h"
#include "discovery/tests/musterfixture.h"
#include "ui/tests/modal.h"

#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTableView>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

using namespace zelk;
using zelk::testing::OnNextModal;
using zelk::testing::Reply;
using zelk::testing::WrittenBack;

// Drives the real window through its actions and named widgets, and judges it by captions, enabled
// states, recorded message boxes and the choice it reports. Each test starts a home first and
// builds the window afterwards, because the window takes texts and defaults from the loaded
// settings. Devices are added straight to the core's list, so most tests need no socket; the last
// one occupies a port to make the listener fail. PrintTo makes gtest print a QString as quoted
// text.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// Holds no window of its own: a member would be built before StartMuster has loaded the settings
// that the constructor reads.
class MusterWindow : public zelk::testing::MusterHome {
protected:
    QString Text(const char* key) { return GetMsgText(QLatin1String(key)); }
    // Reads the headers through the view's model in column order, so a moved column fails the
    // comparison like a wrong caption does.
    QStringList Columns(const Tmusterw& w) {
        QStringList out;
        for (int i = 0; i < w.DeviceView()->model()->columnCount(); ++i)
            out << w.DeviceView()->model()->headerData(i, Qt::Horizontal).toString();
        return out;
    }
    QStringList Menus(const Tmusterw& w) {
        QStringList out;
        for (QAction* a : w.findChild<QMenuBar*>()->actions()) out << a->text();
        return out;
    }
    void Select(Tmusterw& w, int row) { w.DeviceView()->selectRow(row); }
};

TEST_F(MusterWindow, IsTranslatedFromItsOwnFormSection) {
    struct Case {
        const char* file;
        const char* title;
        QStringList columns;
        QStringList menus;
        const char* search;
    } cases[] = {
        {"English.ini", "Device discovery",
         {"Host name", "IP address", "Subnet mask", "Work mode", "Ports", "Firmware", "MAC address"},
         {"&Explorer", "&Manage"}, "&Search for devices"},
        {"Chinese.ini", "设备探测器", {"主机名", "IP地址", "子网掩码", "工作模式", "端口数量", "固件版本", "物理地址"},
         {"探索器", "管理"}, "搜索设备"},
    };
    // Every language gets a home and a window of its own, and FreeGlobalConfig drops the loaded
    // settings before the next start.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        StartMuster("endevscan=0\n", QString::fromLatin1(c.file));
        Tmusterw w;
        w.PrepareMuster();
        EXPECT_EQ(w.windowTitle(), QString::fromUtf8(c.title));
        EXPECT_EQ(Columns(w), c.columns);
        EXPECT_EQ(Menus(w), c.menus);
        EXPECT_EQ(w.Action("MusterSerialServer")->text(), QString::fromUtf8(c.search));
        EXPECT_EQ(w.Action("MusterSerialServer")->shortcut(), QKeySequence(Qt::Key_F5));
        EXPECT_EQ(w.findChild<QComboBox*>("cfg_ip")->currentText(), "192.168.1.252");
        EXPECT_EQ(w.findChild<QStatusBar*>("UI_Showmuststate")->findChild<QLabel*>()->text(),
                  FormatMsg(Text("msg_musterdevnum"), {0}));
        EXPECT_EQ(WrittenBack(home.file("Language/" + QString::fromLatin1(c.file))), QStringList{});
        FreeGlobalConfig();
    }
}

// Without a setting the field shows the built-in default, which must also have been written to the
// settings file. With a setting the field shows that value instead.
TEST_F(MusterWindow, PasswordFieldHoldsTheSettingHidden) {
    StartMuster("endevscan=0\n");
    {
        // The inner block destroys the first window before its settings are freed and a second
        // home is started.
        Tmusterw w;
        auto* pwd = w.findChild<QLineEdit*>("cfg_cfgpwd");
        EXPECT_EQ(pwd->echoMode(), QLineEdit::Password);
        EXPECT_EQ(pwd->text(), "qupel");
        // The entry is limited to 8 characters, fewer than the 12 bytes the datagram has for the
        // password.
        EXPECT_EQ(pwd->maxLength(), 8);
        EXPECT_NE(zelk::testing::ReadFile(home.file("ZELK.INI")).find("DefDevPassword=qupel"), std::string::npos);
    }
    FreeGlobalConfig();
    StartMuster("endevscan=0\nDefDevPassword=s3cr3t\n");
    Tmusterw w;
    EXPECT_EQ(w.findChild<QLineEdit*>("cfg_cfgpwd")->text(), "s3cr3t");
}

TEST_F(MusterWindow, MapsTheSelectedDeviceOnlyInItsRunMode) {
    StartMuster("endevscan=0\n");
    Tmusterw w;
    w.PrepareMuster();
    EXPECT_EQ(w.ActMuster(), am_none);
    // Rows are sorted by name, not by arrival, so CLI becomes row 0 and SRV row 1 although SRV is
    // added first.
    w.Core()->List()->Add(Reply("SRV", 1, 1, 2));
    w.Core()->List()->Add(Reply("CLI", 2, 2, 1));

    // Nothing selected, then a device of the other run mode: the window stays.
    GRunMode = rm_master;
    // The steps are registered before ShowModal, which does not return until the window closes.
    // The first two map attempts are refused and leave it open; the third fits rm_master and
    // closes it.
    OnNextModal<Tmusterw>([&](Tmusterw* shown) {
        // While the window is open the choice already reads am_exit, so closing it without mapping
        // needs no further step to count as no choice.
        EXPECT_EQ(shown->ActMuster(), am_exit);
        shown->Action("act_mapdev")->trigger();
        Select(*shown, 0);  // CLI sorts first
        shown->Action("act_mapdev")->trigger();
        EXPECT_TRUE(shown->isVisible());
        Select(*shown, 1);
        shown->Action("act_mapdev")->trigger();
    });
    w.ShowModal();
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(w.ActMuster(), am_mapseldev);
    EXPECT_EQ(boxes->shown, QStringList({Text("msg_pleaseselectdev"), Text("error_devmodenotmatchvspmode")}));
    // The caller fetches the lines after the window has closed, so the selection must outlive it.
    // SRV has two ports and therefore gives two lines.
    QStringList lines;
    ASSERT_TRUE(w.GetMapLines(lines));
    EXPECT_EQ(lines, QStringList({"10.1.2.100:4001;Active;Client", "10.1.2.101:4002;Active;Client"}));

    // Shown again: the rows stay, and closing is no choice.
    OnNextModal<Tmusterw>([&](Tmusterw* shown) {
        EXPECT_EQ(shown->Core()->List()->Count(), 2);
        shown->Action("act_close")->trigger();
    });
    w.ShowModal();
    // The am_mapseldev of the first showing must not survive into the second.
    EXPECT_EQ(w.ActMuster(), am_exit);
}

// The action follows the callback: it is enabled while one is set and disabled again by an empty
// one. The selection is checked only on the trigger, which shows a message when no row is chosen.
TEST_F(MusterWindow, TelnetNeedsTheCallbackAndASelection) {
    StartMuster("endevscan=0\n");
    Tmusterw w;
    w.Core()->List()->Add(Reply("SRV", 9));
    QAction* telnet = w.Action("act_telnettodev");
    EXPECT_FALSE(telnet->isEnabled());
    QStringList opened;
    w.SetOnTelnet([&](const QString& ip) { opened << ip; });
    EXPECT_TRUE(telnet->isEnabled());
    telnet->trigger();
    EXPECT_EQ(boxes->shown, QStringList{Text("msg_pleaseselectdev")});
    Select(w, 0);
    telnet->trigger();
    // Exactly one address proves that the trigger without a selection did not reach the callback.
    EXPECT_EQ(opened, QStringList{"10.1.2.9"});
    w.SetOnTelnet({});
    EXPECT_FALSE(telnet->isEnabled());
}

// Each row has one wrong entry, so the message tells which field was read. The second row has a
// valid address and a gateway ending in 255, and both kinds share one message.
TEST_F(MusterWindow, ChangeIPReadsThePanel) {
    StartMuster("endevscan=0\n");
    Tmusterw w;
    w.Core()->List()->Add(Reply("SRV", 9));
    Select(w, 0);
    struct Case {
        const char* ip;
        const char* mask;
        const char* gateway;
        const char* host;
        const char* message;
    } cases[] = {
        {"192.168.1.252", "255.255.255.255", "", "ServerID", "msg_cfgrconfmaskerror"},
        {"192.168.1.252", "255.255.255.0", "192.168.1.255", "ServerID", "msg_cfgrconfiperror"},
        {"192.168.1.252", "255.255.255.0", "", "", "msg_cfgrconfhostnameerror"},
    };
    for (const Case& c : cases) {
        boxes->shown.clear();
        // Sets the text as if typed, so the address need not be among the items of the combo box.
        w.findChild<QComboBox*>("cfg_ip")->setEditText(c.ip);
        w.findChild<QLineEdit*>("cfg_mask")->setText(c.mask);
        w.findChild<QLineEdit*>("cfg_gateway")->setText(c.gateway);
        w.findChild<QLineEdit*>("cfg_hostname")->setText(c.host);
        w.Action("act_updateip")->trigger();
        EXPECT_EQ(boxes->shown, QStringList{Text(c.message)}) << c.message;
    }
    // Wrong entries stop the action before the restart question, so nothing was asked and no port
    // was bound.
    EXPECT_TRUE(boxes->asked.isEmpty());
    EXPECT_FALSE(w.Core()->Listener().IsOpen());
}

// A port another program holds turns the search off and the status line says why; once the
// port is free, showing the window turns it on again.
TEST_F(MusterWindow, ATakenPortTurnsTheSearchActionOffUntilItIsFree) {
    // The port is taken by a socket of the test on every address.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The zeroed structure asks for port 0 on every local address, so the system picks a free port
    // and no fixed number can collide with another program.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // Fetches the port that was really assigned; sa still holds 0 until then, and the settings
    // below need the number.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    StartMuster("endevscan=1\nScanDevAddr=127.0.0.1\nScanDevPort=" + std::to_string(ntohs(sa.sin_port)) + "\n");
    const int port = ntohs(sa.sin_port);
    Tmusterw w;
    // The first attempt to bind happens here while the test still holds the port, so the search
    // action and its button must both be off.
    w.PrepareMuster();
    EXPECT_FALSE(w.Action("MusterSerialServer")->isEnabled());
    EXPECT_FALSE(w.findChild<QPushButton*>("Button2")->isEnabled());
    // The expected text is built from the port and the system's wording for EADDRINUSE, so it
    // matches in any system language.
    const QString why = MsgFmt("fmt_musterlistenfalse", {port, QString::fromLocal8Bit(std::strerror(EADDRINUSE))});
    EXPECT_EQ(w.Core()->ListenError(), why);
    // Stops the test if the label is missing, because the next line dereferences it.
    ASSERT_NE(w.findChild<QLabel*>("UI_ShowmuststatePanel0"), nullptr);
    EXPECT_EQ(w.findChild<QLabel*>("UI_ShowmuststatePanel0")->text(), why);
    ::close(fd);

    // Showing the window tries the port again. Success has to enable the action and also clear the
    // old error text.
    w.show();
    EXPECT_TRUE(w.Action("MusterSerialServer")->isEnabled());
    EXPECT_TRUE(w.Core()->Listener().IsOpen());
    EXPECT_TRUE(w.Core()->ListenError().isEmpty());
    w.hide();
}

}  // namespace
