// The port mapping dialog and the window's new/change actions over real virtual ports: what
// the entries of each run mode become, the refusals that show the dialog again, a new mapping
// that relays and is saved, a change that fails and puts the old mapping back, the remembered
// defaults, the keyboard, and the translation.
#include "core/globals.h"
#include "core/msgtext.h"
#include "core/settings.h"
#include "net/sockets.h"
#include "testing/looppeer.h"
#include "ui/listviewmodel.h"
#include "ui/tests/mainwindowhome.h"
#include "ui/vspinfow.h"
#include "ui/zelkw.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <string_view>

using namespace zelk;
using namespace zelk::testing;
namespace peer = zelk::testpeer;

void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

const std::string kLists = "[MapMode]\n0=Client\n1=Server\n2=UDP_BC\n[SerialList]\n1=COM1\n2=COM2\n3=COM3\n";

template <typename T>
T* Field(TVSPInfow& d, const char* name) {
    T* w = d.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}
// Types into an editable box; picks the entry of a list-only one (none for an unknown text).
void Enter(TVSPInfow& d, const char* combo, const QString& text) {
    QComboBox* c = Field<QComboBox>(d, combo);
    if (c->isEditable()) c->setEditText(text);
    else c->setCurrentIndex(c->findText(text));
}
void EnterPort(TVSPInfow& d, const char* spin, int value) { Field<QSpinBox>(d, spin)->setValue(value); }
QString Reason(TVSPInfow& d, const char* field) { return d.ReasonLabel(Field<QWidget>(d, field))->text(); }

// A UDP socket on 127.0.0.1 that another program would hold; its port in `port`.
peer::Fd BindUdp(int& port) {
    peer::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa = peer::Loopback(0);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return peer::Fd();
    port = peer::BoundPort(fd.get());
    return fd;
}

class MappingDialog : public MainWindow {
protected:
    void StartLists(const std::string& ini, const QString& language = QStringLiteral("English.ini")) {
        Start(ini + kLists, language);
    }
    void Open(const std::string& ini) { MainWindow::Open(ini + kLists); }
    // The dialog as the window prepares it for a new mapping.
    std::unique_ptr<TVSPInfow> NewDialog(TRunMode mode) {
        auto d = std::make_unique<TVSPInfow>();
        d->SetGConfig(GConfig);
        d->FillVSPLists();
        d->SetRunMode(mode);
        d->SetfrmMode(fm_new);
        return d;
    }
    // Each showing of the dialog runs the next step, whose result closes it; a showing without
    // a step cancels.
    void Answer(std::vector<std::function<int(TVSPInfow&)>> steps) {
        steps_ = std::move(steps);
        shows_ = 0;
        window->execVSPInfo = [this](TVSPInfow& d) {
            timerDuringShow_ = window->Core().RefreshTimerActive();
            const size_t i = shows_++;
            const int r = i < steps_.size() ? steps_[i](d) : int(QDialog::Rejected);
            d.done(r);  // closes as its own loop would
            return r;
        };
    }
    std::vector<std::function<int(TVSPInfow&)>> steps_;
    size_t shows_ = 0;
    bool timerDuringShow_ = true;
};

// What the entries of each run mode become; a refused entry names its reason beside the field.
TEST_F(MappingDialog, EntriesOfEachRunModeBecomeAMappingOrAreRefused) {
    StartLists("RunMode=Client\n");
    struct Case {
        const char* what;
        TRunMode mode;
        std::function<void(TVSPInfow&)> enter;
        bool ok;
        // compared when ok: name, address and port; the send endpoint in UDP mode
        const char* name;
        const char* ip;
        int port;
        const char* sendAddr;
        int sendPort;
        const char* reasonField;  // a field whose reason shows while the entry is refused
    };
    const Case cases[] = {
        {"client address and port", rm_master,
         [](TVSPInfow& d) {
             Enter(d, "UISerialName_TCP", "COM3");
             Enter(d, "UIMapIP_TCP", "127.0.0.1");
             EnterPort(d, "UIPort_TCP", 6001);
             Field<QLineEdit>(d, "UI_Note")->setText("rack 2");
         },
         true, "COM3", "127.0.0.1", 6001, "", 0, nullptr},
        {"client host name, port above 65535 (refused only when it starts)", rm_master,
         [](TVSPInfow& d) {
             Enter(d, "UISerialName_TCP", "ttyV7");
             Enter(d, "UIMapIP_TCP", " device.example ");
             EnterPort(d, "UIPort_TCP", 70000);
         },
         true, "ttyV7", "device.example", 70000, "", 0, nullptr},
        {"client port 0 typed (kept as typed, refused)", rm_master, [](TVSPInfow& d) { EnterPort(d, "UIPort_TCP", 0); },
         false, "", "", 0, "", 0, "UIPort_TCP"},
        {"client without address", rm_master, [](TVSPInfow& d) { Enter(d, "UIMapIP_TCP", ""); }, false, "", "", 0,
         "", 0,
         "UIMapIP_TCP"},
        {"client address with a line separator", rm_master, [](TVSPInfow& d) { Enter(d, "UIMapIP_TCP", "a;b"); },
         false, "", "", 0, "", 0, "UIMapIP_TCP"},
        {"client mode list without a mode", rm_master,
         [](TVSPInfow& d) { Field<QComboBox>(d, "UIMapMode_TCP")->setCurrentIndex(-1); }, false, "", "", 0, "", 0,
         nullptr},
        {"server on every address", rm_slave,
         [](TVSPInfow& d) {
             Enter(d, "UISerialName_TCP", "COM1");
             Enter(d, "UIMapIP_TCP", "0.0.0.0");
             EnterPort(d, "UIPort_TCP", 6100);
         },
         true, "COM1", "0.0.0.0", 6100, "", 0, nullptr},
        {"server on the loopback address", rm_slave, [](TVSPInfow& d) { Enter(d, "UIMapIP_TCP", "127.0.0.1"); }, true,
         "ttyV0", "127.0.0.1", 6020, "", 0, nullptr},
        {"server with no local address chosen", rm_slave,
         [](TVSPInfow& d) { Enter(d, "UIMapIP_TCP", "192.0.2.1"); }, false, "", "", 0, "", 0, "UIMapIP_TCP"},
        {"udp receive and send", rm_udpb,
         [](TVSPInfow& d) {
             Enter(d, "UISerialName_UDP", "COM2");
             Enter(d, "UIRecAddr_UDP", "127.0.0.1");
             EnterPort(d, "UIRecPort_UDP", 7200);
             Enter(d, "UISendAddr_UDP", "127.0.0.1");
             EnterPort(d, "UISendPort_UDP", 7201);
         },
         true, "COM2", "127.0.0.1", 7200, "127.0.0.1", 7201, nullptr},
        {"udp send address not an address", rm_udpb,
         [](TVSPInfow& d) {
             Enter(d, "UIRecAddr_UDP", "127.0.0.1");
             Enter(d, "UISendAddr_UDP", "device.example");
         },
         false, "", "", 0, "", 0, "UISendAddr_UDP"},
        {"udp receive port below 1000", rm_udpb,
         [](TVSPInfow& d) {
             Enter(d, "UIRecAddr_UDP", "127.0.0.1");
             Enter(d, "UISendAddr_UDP", "127.0.0.1");
             EnterPort(d, "UIRecPort_UDP", 999);
         },
         false, "", "", 0, "", 0, "UIRecPort_UDP"},
        {"udp without receive address", rm_udpb, [](TVSPInfow& d) { Enter(d, "UIRecAddr_UDP", ""); }, false, "", "",
         0, "", 0,
         "UIRecAddr_UDP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto d = NewDialog(c.mode);
        c.enter(*d);
        TVSPInfo got;
        ASSERT_EQ(d->ReadVSPInfo(got), c.ok);
        if (c.reasonField) {
            EXPECT_FALSE(Reason(*d, c.reasonField).isEmpty());
        }
        // A refused port is no fault of the address beside it.
        if (c.reasonField && std::string_view(c.reasonField) == "UIPort_TCP") {
            EXPECT_TRUE(Reason(*d, "UIMapIP_TCP").isEmpty()) << Reason(*d, "UIMapIP_TCP").toStdString();
        }
        if (!c.ok) continue;
        EXPECT_EQ(got.SerialName, c.name);
        EXPECT_EQ(got.IPAddr, c.ip);
        EXPECT_EQ(got.Port, c.port);
        EXPECT_EQ(got.MapMode, c.mode);
        EXPECT_TRUE(got.BootActive);
        if (c.mode == rm_udpb) {
            EXPECT_EQ(got.SendAddr, c.sendAddr);
            EXPECT_EQ(got.SendPort, c.sendPort);
            EXPECT_TRUE(Reason(*d, "UIRecAddr_UDP").isEmpty());
        } else {
            EXPECT_TRUE(Reason(*d, "UIMapIP_TCP").isEmpty()) << Reason(*d, "UIMapIP_TCP").toStdString();
        }
    }
}

// A record that cannot be shown is refused (the change then does not open) and not kept.
TEST_F(MappingDialog, AnIncompleteMappingIsNotShown) {
    StartLists("RunMode=Client\n");
    TVSPInfo info;
    info.SerialName = "COM1";
    info.IPAddr = "127.0.0.1";
    info.Port = 6001;
    info.MapMode = rm_master;
    const std::function<void(TVSPInfo&)> breaks[] = {
        [](TVSPInfo& i) { i.SerialName.clear(); },
        [](TVSPInfo& i) { i.IPAddr.clear(); },
        [](TVSPInfo& i) { i.MapMode = rm_none; },
    };
    for (const auto& breakIt : breaks) {
        TVSPInfo broken = info;
        breakIt(broken);
        auto d = NewDialog(rm_master);
        EXPECT_FALSE(d->ShowVSPInfo(broken));
        EXPECT_TRUE(d->OldVSPInfo().SerialName.isEmpty());
    }
    auto d = NewDialog(rm_master);
    ASSERT_TRUE(d->ShowVSPInfo(info));
    EXPECT_EQ(d->OldVSPInfo().SerialName, "COM1");
}

// A settings file without the shipped lists: the modes are offered all the same.
TEST_F(MappingDialog, WithoutTheShippedListsTheDialogStillMaps) {
    Start("RunMode=Client\n");
    auto d = NewDialog(rm_master);
    EXPECT_EQ(Field<QComboBox>(*d, "UIMapMode_TCP")->currentText(), "Client");
    Enter(*d, "UIMapIP_TCP", "127.0.0.1");
    TVSPInfo got;
    ASSERT_TRUE(d->ReadVSPInfo(got));
    EXPECT_EQ(got.SerialName, "ttyV0");
}

// The layout follows the run mode: one page, its labels and lists, the notice.
TEST_F(MappingDialog, LayoutFollowsTheRunMode) {
    StartLists("RunMode=Client\n");
    auto client = NewDialog(rm_master);
    auto* tabs = Field<QTabWidget>(*client, "PageControl1");
    EXPECT_TRUE(tabs->isTabVisible(0));
    EXPECT_FALSE(tabs->isTabVisible(1));
    EXPECT_TRUE(Field<QComboBox>(*client, "UIMapIP_TCP")->isEditable());
    EXPECT_EQ(Field<QLabel>(*client, "lb_iptype")->text(), GetMsgText("msg_inputserverip"));
    EXPECT_EQ(Field<QComboBox>(*client, "UIMapMode_TCP")->currentText(), "Client");
    EXPECT_TRUE(Field<QLabel>(*client, "lb_msg")->isHidden());

    auto server = NewDialog(rm_slave);
    auto* ip = Field<QComboBox>(*server, "UIMapIP_TCP");
    EXPECT_FALSE(ip->isEditable());
    EXPECT_EQ(ip->itemText(0), "0.0.0.0");
    EXPECT_NE(ip->findText("127.0.0.1"), -1);
    EXPECT_EQ(Field<QComboBox>(*server, "UIMapMode_TCP")->currentText(), "Server");
    EXPECT_FALSE(Field<QLabel>(*server, "lb_msg")->isHidden());
    EXPECT_EQ(Field<QLabel>(*server, "lb_msg")->text(), GetMsgText("msg_willstopserver"));

    auto udp = NewDialog(rm_udpb);
    EXPECT_FALSE(Field<QTabWidget>(*udp, "PageControl1")->isTabVisible(0));
    EXPECT_TRUE(Field<QTabWidget>(*udp, "PageControl1")->isTabVisible(1));
    EXPECT_EQ(Field<QComboBox>(*udp, "UIMapMode_UDP")->currentText(), "UDP_BC");
    EXPECT_EQ(Field<QSpinBox>(*udp, "UIRecPort_UDP")->value(), 7102);
    EXPECT_EQ(Field<QSpinBox>(*udp, "UISendPort_UDP")->value(), 7101);
    EXPECT_EQ(Field<QComboBox>(*udp, "UISendAddr_UDP")->currentText(), "255.255.255.255");
    EXPECT_EQ(Stored("defvalue", "UDP_BC_DefRecPort"), "7102");
    EXPECT_EQ(Stored("defvalue", "UDP_BC_SendPort"), "7101");
}

// New names: ports that exist are not offered, free ttyV names are; a name is refused when it
// is no plain file name, a port of ours, or a device of the system that is not ours.
TEST_F(MappingDialog, NameListsOfferFreeNamesAndNamesAreChecked) {
    Open("RunMode=Client\n[VSP]\nCOM2=127.0.0.1:" + std::to_string(peer::UnusedPort()) + ";Active;Client\n");
    ASSERT_TRUE(QFileInfo(Port("COM2")).isSymLink());
    // A pseudo-terminal another program links into the port folder.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    ASSERT_TRUE(QFile::link(QString::fromLocal8Bit(::ptsname(master)), Port("OTHER")));
    WriteFile(Port("notes.txt"), "not a port");

    auto d = NewDialog(rm_master);
    d->ownPort = [this](const QString& n) { return window->CurrBuildIntf()->VSPExists(n); };
    QStringList offered;
    auto* names = Field<QComboBox>(*d, "UISerialName_TCP");
    for (int i = 0; i < names->count(); ++i) offered << names->itemText(i);
    EXPECT_EQ(offered, QStringList({"ttyV0", "ttyV1", "ttyV2", "ttyV3", "COM1", "COM3"}));
    EXPECT_EQ(names->currentText(), "ttyV0");
    EXPECT_TRUE(Reason(*d, "UISerialName_TCP").isEmpty());

    const std::pair<QString, QString> refused[] = {
        {"../etc/passwd", MsgFmt("fmt_vspinfo_badname", {"../etc/passwd"})},
        {"", GetMsgText("msg_vspinfo_noname")},
        {"COM2", MsgFmt("msg_serialused", {"COM2"})},
        {"OTHER", MsgFmt("fmt_vspinfo_foreignport", {"OTHER"})},
        {"notes.txt", MsgFmt("fmt_vspinfo_foreignport", {"notes.txt"})},  // a plain file there
    };
    for (const auto& [name, why] : refused) {
        Enter(*d, "UISerialName_TCP", name);
        EXPECT_EQ(Reason(*d, "UISerialName_TCP"), why) << name.toStdString();
        EXPECT_EQ(d->NameProblem(name), why);
    }
    Enter(*d, "UISerialName_TCP", "my-port.1");
    EXPECT_TRUE(Reason(*d, "UISerialName_TCP").isEmpty());
    // Typed, the name keeps its letter case: no completion to the listed "ttyV0".
    d->show();
    QApplication::setActiveWindow(d.get());
    names->setFocus();
    names->lineEdit()->clear();
    QTest::keyClicks(names->lineEdit(), "ttyv0");
    QTest::keyClick(names->lineEdit(), Qt::Key_Return);
    EXPECT_EQ(d->SerialName(), "ttyv0");
    QFile::remove(Port("OTHER"));
    ::close(master);
}

// A new mapping: the port exists at once, relays to its server and is in the settings file.
TEST_F(MappingDialog, NewMappingRelaysAndIsSaved) {
    int port = 0;
    peer::Fd listener = peer::BindLoopback(port);
    Open("RunMode=Client\nGUIUpdateInterval=500\n");
    Answer({[port](TVSPInfow& d) {
        Enter(d, "UIMapIP_TCP", "127.0.0.1");
        EnterPort(d, "UIPort_TCP", port);
        Field<QLineEdit>(d, "UI_Note")->setText("bench");
        return int(QDialog::Accepted);
    }});
    window->Action("actNewVSP")->trigger();
    EXPECT_FALSE(timerDuringShow_);
    EXPECT_TRUE(window->Core().RefreshTimerActive());
    EXPECT_EQ(boxes->shown, QStringList());
    ASSERT_EQ(Column(0), QStringList{"ttyV0"});
    EXPECT_EQ(Stored("VSP", "ttyV0"), QStringLiteral("127.0.0.1:%1;Active;Client").arg(port));
    EXPECT_EQ(Stored("VSPNOTE", "ttyV0"), "bench");

    peer::Fd device = peer::AcceptOne(listener.get());
    ASSERT_GE(device.get(), 0);
    const int app = ::open(Port("ttyV0").toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(app, 0);
    const std::string hello = "hello device";
    ASSERT_EQ(::write(app, hello.data(), hello.size()), ssize_t(hello.size()));
    EXPECT_EQ(peer::ReadUpTo(device.get(), hello.size()), hello);
    ::close(app);
}

// Each refusal is told, the dialog comes back with what was entered, and nothing is added
// until the entries pass; leaving it adds nothing.
TEST_F(MappingDialog, RefusedEntriesShowTheDialogAgainWithTheEntriesKept) {
    const std::string p = std::to_string(peer::UnusedPort());
    Open("RunMode=Client\nGUIUpdateInterval=500\n[VSP]\nCOM1=127.0.0.1:" + p + ";Active;Client\n");
    QStringList seen;
    auto accept = [](auto f) {
        return [f](TVSPInfow& d) {
            f(d);
            return int(QDialog::Accepted);
        };
    };
    Answer({accept([](TVSPInfow& d) { Enter(d, "UIMapIP_TCP", ""); }),
            accept([&](TVSPInfow& d) {
                seen << Field<QComboBox>(d, "UIMapIP_TCP")->currentText();
                Enter(d, "UIMapIP_TCP", "127.0.0.1");
                Enter(d, "UISerialName_TCP", "COM1");
            }),
            accept([&](TVSPInfow& d) {
                seen << d.SerialName();
                Enter(d, "UISerialName_TCP", "no/such");
            }),
            [&](TVSPInfow& d) {
                seen << d.SerialName();
                return int(QDialog::Rejected);
            }});
    window->Action("actNewVSP")->trigger();
    EXPECT_EQ(shows_, 4u);
    EXPECT_EQ(boxes->shown, QStringList({GetMsgText("vspinfoinval_error"), MsgFmt("msg_serialused", {"COM1"}),
                                         MsgFmt("fmt_vspinfo_badname", {"no/such"})}));
    EXPECT_EQ(seen, QStringList({"", "COM1", "no/such"}));
    EXPECT_EQ(Column(0), QStringList{"COM1"});
    EXPECT_TRUE(window->Core().RefreshTimerActive());
    EXPECT_EQ(IniStore(home.file("ZELK.INI")).SectionLines("VSP"),
              QStringList{QString::fromStdString("COM1=127.0.0.1:" + p + ";Active;Client")});
    // Every closing remembered the address last entered.
    EXPECT_EQ(Stored("defvalue", "New_DefIP"), "127.0.0.1");
}

// UDP: a receive endpoint one of our mappings has is refused before anything is built.
TEST_F(MappingDialog, UdpReceiveEndpointAlreadyBoundIsRefused) {
    int rec = 0, send = 0;
    { peer::Fd a = BindUdp(rec), b = BindUdp(send); }
    Open("RunMode=UDP_BC\n[VSP]\nCOM1=127.0.0.1:" + std::to_string(rec) + ";127.0.0.1:" + std::to_string(send) +
         ";Active;UDP_BC\n");
    ASSERT_EQ(Column(0), QStringList{"COM1"});
    Answer({[&](TVSPInfow& d) {
        Enter(d, "UISerialName_UDP", "COM3");
        Enter(d, "UIRecAddr_UDP", "127.0.0.1");
        EnterPort(d, "UIRecPort_UDP", rec);
        Enter(d, "UISendAddr_UDP", "127.0.0.1");
        EnterPort(d, "UISendPort_UDP", send);
        return int(QDialog::Accepted);
    }});
    window->Action("actNewVSP")->trigger();
    EXPECT_EQ(shows_, 2u);
    EXPECT_EQ(boxes->shown, QStringList{GetMsgText("msg_listportused")});
    EXPECT_EQ(Column(0), QStringList{"COM1"});
    EXPECT_FALSE(QFileInfo::exists(Port("COM3")));
}

// A new mapping whose receive endpoint another program holds cannot be built: the reason is
// shown and the dialog comes back with the entries kept.
TEST_F(MappingDialog, ANewMappingThatCannotBeBuiltIsAskedForAgain) {
    int send = 0, taken = 0;
    { peer::Fd b = BindUdp(send); }
    peer::Fd other = BindUdp(taken);
    ASSERT_GE(other.get(), 0);
    Open("RunMode=UDP_BC\n");
    int portShownAgain = 0;
    QString nameShownAgain;
    Answer({[&](TVSPInfow& d) {
                Enter(d, "UISerialName_UDP", "COM3");
                Enter(d, "UIRecAddr_UDP", "127.0.0.1");
                EnterPort(d, "UIRecPort_UDP", taken);
                Enter(d, "UISendAddr_UDP", "127.0.0.1");
                EnterPort(d, "UISendPort_UDP", send);
                return int(QDialog::Accepted);
            },
            [&](TVSPInfow& d) {
                portShownAgain = Field<QSpinBox>(d, "UIRecPort_UDP")->value();
                nameShownAgain = d.SerialName();
                return int(QDialog::Rejected);
            }});
    window->Action("actNewVSP")->trigger();
    EXPECT_EQ(shows_, 2u);
    EXPECT_EQ(portShownAgain, taken);
    EXPECT_EQ(nameShownAgain, "COM3");
    // Why it could not be built: the system's reason, not "used by another port".
    ASSERT_EQ(boxes->shown.size(), 1);
    EXPECT_EQ(boxes->shown[0], MsgFmt("fmt_listenfalse", {QStringLiteral("127.0.0.1:%1").arg(taken),
                                                           SockSystemMessage(EADDRINUSE)}));
    EXPECT_EQ(Column(0), QStringList());
    EXPECT_FALSE(QFileInfo::exists(Port("COM3")));
    EXPECT_TRUE(Stored("VSP", "COM3").isEmpty());
}

// A change moves the mapping to the new server, keeping its note; the dialog shows the old one.
TEST_F(MappingDialog, ChangeMovesTheMappingToTheNewEndpoint) {
    int oldPort = 0, newPort = 0;
    peer::Fd oldServer = peer::BindLoopback(oldPort), newServer = peer::BindLoopback(newPort);
    Open("RunMode=Client\n[VSP]\nCOM1=127.0.0.1:" + std::to_string(oldPort) + ";Active;Client\nCOM2=127.0.0.1:" +
         std::to_string(peer::UnusedPort()) + ";Active;Client\n[VSPNOTE]\nCOM1=left rack\n");
    boxes->answer = true;  // "change the mapping?" Yes
    window->Action("actUpdateVSP")->trigger();
    EXPECT_EQ(boxes->shown, QStringList{GetMsgText("msg_pleaseselectvsp")});
    boxes->shown.clear();

    Select("COM1");
    TVSPInfo shown;
    bool nameFixed = false;
    Answer({[&](TVSPInfow& d) {
        shown = d.OldVSPInfo();
        nameFixed = !Field<QComboBox>(d, "UISerialName_TCP")->isEnabled();
        EXPECT_EQ(Field<QComboBox>(d, "UIMapIP_TCP")->currentText(), "127.0.0.1");
        EXPECT_EQ(Field<QSpinBox>(d, "UIPort_TCP")->value(), oldPort);
        EXPECT_FALSE(d.IPorPortChanged());
        EnterPort(d, "UIPort_TCP", newPort);
        EXPECT_TRUE(d.IPorPortChanged());
        EXPECT_FALSE(d.SerialNameChanged());
        return int(QDialog::Accepted);
    }});
    window->ListView()->doubleClicked(View()->index(0, 0));  // double click = change
    EXPECT_EQ(shows_, 1u);
    EXPECT_EQ(shown.SerialName, "COM1");
    EXPECT_EQ(shown.Note, "left rack");
    EXPECT_TRUE(nameFixed);
    EXPECT_EQ(boxes->shown, QStringList());
    ASSERT_EQ(Column(0), QStringList({"COM1", "COM2"}));
    EXPECT_EQ(Column(1).value(0), QStringLiteral("127.0.0.1:%1").arg(newPort));
    EXPECT_EQ(window->CurrBuildIntf()->ListView()->Item(0)->Data()->VSPInfo().Note, "left rack");
    // The changed mapping is still the chosen row, not its neighbour.
    TBaseMainTransClass* chosen = nullptr;
    ASSERT_TRUE(window->CurrBuildIntf()->GetSelectedVSP(chosen));
    EXPECT_EQ(chosen->VSPInfo().SerialName, "COM1");
    peer::Fd device = peer::AcceptOne(newServer.get());
    EXPECT_GE(device.get(), 0);
}

// A change whose receive endpoint another program holds cannot be built: the old mapping is
// put back and still receives.
TEST_F(MappingDialog, FailedChangeRestoresTheOldMapping) {
    int rec = 0, send = 0, taken = 0;
    { peer::Fd a = BindUdp(rec), b = BindUdp(send); }
    peer::Fd other = BindUdp(taken);
    ASSERT_GE(other.get(), 0);
    Open("RunMode=UDP_BC\n[VSP]\nCOM1=127.0.0.1:" + std::to_string(rec) + ";127.0.0.1:" + std::to_string(send) +
         ";Active;UDP_BC\n");
    boxes->answer = true;
    Select("COM1");
    Answer({[&](TVSPInfow& d) {
        EXPECT_EQ(Field<QComboBox>(d, "UISendAddr_UDP")->currentText(), "127.0.0.1");
        EnterPort(d, "UIRecPort_UDP", taken);
        return int(QDialog::Accepted);
    }});
    window->Action("actUpdateVSP")->trigger();
    EXPECT_EQ(shows_, 1u);
    EXPECT_FALSE(boxes->shown.isEmpty());  // why the new endpoint could not be bound
    ASSERT_EQ(Column(0), QStringList{"COM1"});
    EXPECT_TRUE(Column(1).value(0).contains(QString::number(rec))) << Column(1).value(0).toStdString();
    ASSERT_TRUE(QFileInfo(Port("COM1")).isSymLink());

    // The old endpoint receives again: a datagram reaches the application.
    const int app = ::open(Port("COM1").toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(app, 0);
    peer::Fd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = peer::Loopback(rec);
    std::string got;
    EXPECT_TRUE(WaitUntil([&] {
        ::sendto(sender.get(), "ping", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        char buf[64];
        ssize_t n;
        while ((n = ::read(app, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
        return got.find("ping") != std::string::npos;
    }, 5000));
    ::close(app);
}

// The last client address and port come back in the next dialog, also after Cancel.
TEST_F(MappingDialog, DefaultsAreRememberedAcrossDialogsAndWrittenOnCancel) {
    StartLists("RunMode=Client\n");
    {
        auto d = NewDialog(rm_master);
        EXPECT_EQ(Field<QComboBox>(*d, "UIMapIP_TCP")->currentText(), "192.168.192.100");
        EXPECT_EQ(Field<QSpinBox>(*d, "UIPort_TCP")->value(), 6020);
        EXPECT_EQ(Stored("defvalue", "New_DefPort"), "6020");
        Enter(*d, "UIMapIP_TCP", "127.0.0.1");
        EnterPort(*d, "UIPort_TCP", 6123);
        d->reject();
    }
    EXPECT_EQ(Stored("defvalue", "New_DefIP"), "127.0.0.1");
    EXPECT_EQ(Stored("defvalue", "New_DefPort"), "6123");
    auto next = NewDialog(rm_master);
    EXPECT_EQ(Field<QComboBox>(*next, "UIMapIP_TCP")->currentText(), "127.0.0.1");
    EXPECT_EQ(Field<QSpinBox>(*next, "UIPort_TCP")->value(), 6123);
}

// Tab walks the fields of the page in use in order, and every enabled field's label has a
// mnemonic.
TEST_F(MappingDialog, UsableByKeyboard) {
    StartLists("RunMode=Client\n");
    const std::pair<TRunMode, std::vector<const char*>> cases[] = {
        {rm_master, {"UISerialName_TCP", "UIMapIP_TCP", "UIPort_TCP", "UI_Note", "BitBtn1", "BitBtn2"}},
        {rm_slave, {"UISerialName_TCP", "UIMapIP_TCP", "UIPort_TCP", "UI_Note", "BitBtn1", "BitBtn2"}},
        {rm_udpb,
         {"UISerialName_UDP", "UIRecAddr_UDP", "UIRecPort_UDP", "UISendAddr_UDP", "UISendPort_UDP", "BitBtn1",
          "BitBtn2"}},
    };
    for (const auto& [mode, order] : cases) {
        SCOPED_TRACE(int(mode));
        auto d = NewDialog(mode);
        d->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(d.get()));
        Field<QWidget>(*d, order[0])->setFocus();
        QStringList walked;
        for (size_t i = 0; i < order.size(); ++i) {
            QWidget* w = QApplication::focusWidget();
            // The edit inside a box is the box.
            while (w && (w->objectName().isEmpty() || w->objectName().startsWith("qt_"))) w = w->parentWidget();
            walked << (w ? w->objectName() : QString());
            ASSERT_NE(QApplication::focusWidget(), nullptr);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        QStringList want;
        for (const char* n : order) want << n;
        EXPECT_EQ(walked, want);
        // Every field has its own Alt key.
        QSet<QChar> keys;
        for (QLabel* l : d->findChildren<QLabel*>())
            if (l->buddy() && l->buddy()->isEnabled() && l->buddy()->isVisibleTo(d.get())) {
                const qsizetype amp = l->text().indexOf('&');
                ASSERT_GE(amp, 0) << l->objectName().toStdString();
                const QChar key = l->text().at(amp + 1).toLower();
                EXPECT_FALSE(keys.contains(key)) << l->objectName().toStdString();
                keys.insert(key);
            }
        d->reject();
    }
}

// Every caption of the dialog is in both shipped languages: nothing is written back.
TEST_F(MappingDialog, TheDialogIsTranslatedCompletelyInBothLanguages) {
    const std::pair<QString, QString> cases[] = {{"English.ini", "Port mapping"}, {"Chinese.ini", "虚拟串口信息"}};
    for (const auto& [language, title] : cases) {
        SCOPED_TRACE(language.toStdString());
        StartLists("RunMode=Client\n", language);
        const std::string before = LanguageFileText(language);
        for (TRunMode mode : {rm_master, rm_slave, rm_udpb}) {
            auto d = NewDialog(mode);
            EXPECT_EQ(d->windowTitle(), title);
            Enter(*d, mode == rm_udpb ? "UIRecAddr_UDP" : "UIMapIP_TCP", "");
            Enter(*d, mode == rm_udpb ? "UISerialName_UDP" : "UISerialName_TCP", "a b");
            for (QLabel* l : d->findChildren<QLabel*>()) EXPECT_FALSE(l->text().contains("Untranslated"));
            d->reject();
        }
        EXPECT_EQ(LanguageFileText(language), before);
        FreeGlobalConfig();
    }
}

}  // namespace
