// The main window's device actions: mapping every port of a discovered device (which then
// relay), the Telnet actions on the selected mapping's device, and tracking a port.
#include "discovery/musterw.h"
#include "discovery/tests/musterfixture.h"
#include "telnet/telnetw.h"
#include "testing/looppeer.h"
#include "track/trackserialw.h"
#include "ui/tests/mainwindowhome.h"
#include "ui/tests/modal.h"
#include "ui/zelkw.h"

#include <QAction>
#include <QItemSelectionModel>
#include <QTableView>
#include <fcntl.h>
#include <unistd.h>

using namespace zelk;
using namespace zelk::testing;
namespace peer = zelk::testpeer;

namespace {

TEST_F(MainWindow, MappingADiscoveredDeviceAddsItsPortsWhichRelay) {
    Open("RunMode=Client\n");
    Tmusterw muster;
    // A four-port device whose ports are listeners of this test on the loopback.
    TMusterPacket device = Reply("DEV4", 7, /*workMode=*/1, /*ports=*/4);
    std::vector<peer::Fd> listeners;
    for (int i = 0; i < 4; ++i) {
        int port = 0;
        listeners.push_back(peer::BindLoopback(port));
        device.PortAddr[size_t(i)] = {127, 0, 0, 1};
        device.PortNum[size_t(i)] = port;
    }
    ASSERT_TRUE(muster.Core()->List()->Add(device));
    ASSERT_FALSE(window->Action("act_appenddev")->isEnabled()) << "no discovery window yet";
    window->SetMusterWindow(&muster);
    ASSERT_TRUE(window->Action("act_appenddev")->isEnabled());

    OnNextModal<Tmusterw>([](Tmusterw* w) {
        w->DeviceView()->selectRow(0);
        w->Action("act_mapdev")->trigger();
    });
    window->Action("act_appenddev")->trigger();

    ASSERT_EQ(Column(0), (QStringList{"COM1", "COM2", "COM3", "COM4"}));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Stored("VSP", QStringLiteral("COM%1").arg(i + 1)),
                  QStringLiteral("127.0.0.1:%1;Active;Client").arg(device.PortNum[size_t(i)]));
    // The third port relays to the third listener.
    const int app = ::open(Port("COM3").toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    ASSERT_GE(app, 0);
    peer::Fd conn = peer::AcceptOne(listeners[2].get(), peer::ScaledMs(5000));
    ASSERT_TRUE(conn.get() >= 0);
    ASSERT_EQ(::write(app, "hello", 5), 5);
    EXPECT_EQ(peer::ReadUpTo(conn.get(), 5), "hello");
    ::close(app);

    // Leaving the window without choosing adds nothing.
    OnNextModal<Tmusterw>([](Tmusterw* w) { w->reject(); });
    window->Action("act_appenddev")->trigger();
    EXPECT_EQ(Column(0).size(), 4);
}

TEST_F(MainWindow, DeviceActionsNeedASelectedMappingAndAimAtItsDevice) {
    int port = 0;
    peer::Fd device = peer::BindLoopback(port);
    Open("RunMode=Client\n[VSP]\nCOM1=127.0.0.1:" + std::to_string(port) + ";Active;Client\n");
    for (const char* action : {"actteletdev", "actRestdev", "actcheckcnt", "act_starttrackvspdata"}) {
        SCOPED_TRACE(action);
        boxes->shown.clear();
        window->Action(action)->trigger();
        EXPECT_EQ(boxes->shown, QStringList{GetMsgText("msg_pleaseselectvsp")});
    }
    Select("COM1");
    // The console goes to the mapping's device, and logs in ("a") for a management session.
    int consolePort = 0;
    peer::Fd console = peer::BindLoopback(consolePort);
    window->telnetPort = consolePort;
    window->Action("actteletdev")->trigger();
    EXPECT_TRUE(window->TelnetWindow()->isVisible());
    peer::Fd session = peer::AcceptOne(console.get(), peer::ScaledMs(5000));
    ASSERT_GE(session.get(), 0) << "no connection to the mapping's device";
    EXPECT_TRUE(window->TelnetWindow()->IsConnected());
    EXPECT_NE(peer::ReadUpTo(session.get(), 64, peer::ScaledMs(1000)).find('a'), std::string::npos);
    window->TelnetWindow()->close();

    window->Action("act_starttrackvspdata")->trigger();
    Ttrackserialw* track = window->TrackWindow();
    ASSERT_TRUE(track->isVisible());
    EXPECT_EQ(track->MainTransClass(), window->CurrBuildIntf()->FindVSPItem("COM1")->Data());
    // A block the program writes shows in the send view.
    const int app = ::open(Port("COM1").toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    ASSERT_GE(app, 0);
    peer::Fd conn = peer::AcceptOne(device.get(), peer::ScaledMs(5000));
    ASSERT_TRUE(conn.get() >= 0);
    ASSERT_EQ(::write(app, "AB", 2), 2);
    EXPECT_EQ(peer::ReadUpTo(conn.get(), 2), "AB");
    EXPECT_TRUE(WaitUntil([&] { return !track->SendLines().isEmpty(); }, 5000));
    EXPECT_TRUE(track->SendLines().value(0).endsWith("4142")) << track->SendLines().value(0).toStdString();
    ::close(app);
    track->close();
    EXPECT_EQ(track->MainTransClass(), nullptr) << "closing stops the tracking";
}

}  // namespace
