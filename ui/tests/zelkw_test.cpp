// The main window over real virtual ports: what the list shows per run mode, counters and
// rates, highlight, the interface modes, deleting, and the close that a held port refuses.
#include "core/globals.h"
#include "core/msgtext.h"
#include "core/settings.h"
#include "mapping/vsplistmodel.h"
#include "testing/looppeer.h"
#include "transport/basetrans.h"
#include "ui/listviewmodel.h"
#include "ui/tests/mainwindowhome.h"
#include "ui/zelkw.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTableView>
#include <fcntl.h>
#include <unistd.h>

using namespace zelk;
using namespace zelk::testing;
namespace peer = zelk::testpeer;

namespace {

TEST(ByteFormat, CountsAndRatesReadAtAGlance) {
    const std::pair<qint64, const char*> counts[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.00 KiB"}, {102400, "100 KiB"}, {1536000, "1.46 MiB"},
        {5368709120LL, "5.00 GiB"}, {-5, "0 B"}};
    for (const auto& [bytes, text] : counts) EXPECT_EQ(FormatByteCount(bytes), text) << bytes;
    EXPECT_EQ(FormatByteRate(2560), "2.50 KiB/s");
    EXPECT_EQ(FormatByteRate(12), "12 B/s");
}

// One mapping per run mode: the endpoint column as the mode shows it, the state, the rows in
// the list's order, and the rate column after the others.
TEST_F(MainWindow, RowsShowTheEndpointOfEachRunMode) {
    struct Case {
        const char* mode;
        std::string lines;
        QStringList names;
        QString endpoint;  // of the first row
    };
    const int port = peer::UnusedPort(), port2 = peer::UnusedPort();
    const Case cases[] = {
        {"Client",
         "COM10=127.0.0.1:" + std::to_string(port) + ";Active;Client\nCOM2=127.0.0.1:" + std::to_string(port2) +
             ";Active;Client\n",
         {"COM2", "COM10"}, QStringLiteral("127.0.0.1:%1").arg(port2)},
        {"Server", "COM3=0.0.0.0:" + std::to_string(port) + ";Active;Server\n", {"COM3"},
         QStringLiteral("0.0.0.0:%1").arg(port)},
        {"UDP_BC", "COM4=127.0.0.1:" + std::to_string(port) + ";127.0.0.1:" + std::to_string(port2) + ";Active;UDP_BC\n",
         {"COM4"}, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Open(std::string("RunMode=") + c.mode + "\n[VSP]\n" + c.lines);
        EXPECT_EQ(Column(0), c.names);
        ASSERT_EQ(View()->columnCount(), 8);
        EXPECT_EQ(View()->RateColumn(), 7);
        if (!c.endpoint.isEmpty()) EXPECT_EQ(Cell(0, 1), c.endpoint);
        else EXPECT_TRUE(Cell(0, 1).contains(QString::number(port)) && Cell(0, 1).contains(QString::number(port2)))
                 << Cell(0, 1).toStdString();
        EXPECT_FALSE(Cell(0, 2).isEmpty());
        EXPECT_EQ(Cell(0, 3), "0 B");
        for (const QString& name : c.names) EXPECT_TRUE(QFileInfo(Port(name)).isSymLink()) << name.toStdString();
        window->Core().ReleaseForExit();
        window.reset();
        FreeGlobalConfig();
    }
}

// Every text of the window comes from the language file's form section: nothing is missing,
// so nothing is written back, in either shipped language.
TEST_F(MainWindow, TheWindowIsTranslatedCompletelyInBothLanguages) {
    const std::pair<QString, QStringList> cases[] = {
        {"English.ini", {"Port", "Server address", "dorvek - client mode  Ver3.12", "&Ports", "No extension library"}},
        {"Chinese.ini", {"虚拟串口", "服务器地址", "dorvek - 客户端模式  Ver3.12", "虚拟串口管理(&V)", "未加载扩展库"}},
    };
    for (const auto& [language, texts] : cases) {
        SCOPED_TRACE(language.toStdString());
        Start("RunMode=Client\n[VSP]\nCOM1=127.0.0.1:" + std::to_string(peer::UnusedPort()) + ";Active;Client\n",
              language);
        const std::string before = LanguageFileText(language);
        window = std::make_unique<Tzelkw>();
        ASSERT_TRUE(window->InitIntf());
        EXPECT_EQ(View()->headerData(0, Qt::Horizontal).toString(), texts[0]);
        EXPECT_EQ(View()->headerData(1, Qt::Horizontal).toString(), texts[1]);
        EXPECT_EQ(window->windowTitle(), texts[2]);
        EXPECT_EQ(window->menuBar()->actions().value(0)->text(), texts[3]);
        EXPECT_EQ(window->statusBar()->findChildren<QLabel*>().value(1)->text(), texts[4]);
        for (int c = 0; c < View()->columnCount(); ++c)
            EXPECT_FALSE(View()->headerData(c, Qt::Horizontal).toString().contains("Untranslated")) << c;
        for (QAction* a : window->findChildren<QAction*>())
            EXPECT_FALSE(a->text().contains("Untranslated")) << a->objectName().toStdString();
        EXPECT_EQ(LanguageFileText(language), before);
        window->Core().ReleaseForExit();
        window.reset();
        FreeGlobalConfig();
    }
}

TEST_F(MainWindow, SimpleInterfaceHasNoCounterOrRateColumns) {
    const int port = peer::UnusedPort();
    Open("RunMode=Client\nSimpIntf=1\n[VSP]\nCOM1=127.0.0.1:" + std::to_string(port) +
         ";Active;Client\n[VSPNOTE]\nCOM1=cabinet 4\n");
    EXPECT_EQ(View()->columnCount(), 4);
    EXPECT_EQ(View()->RateColumn(), -1);
    // A new row has the endpoint and an empty state column; events and states land there.
    EXPECT_EQ(Cell(0, 1), QStringLiteral("127.0.0.1:%1").arg(port));
    EXPECT_TRUE(WaitUntil([&] { return !Cell(0, 2).isEmpty(); }, 5000));
    EXPECT_EQ(window->width(), 450);
}

// Bytes from the device reach the program through the port; the list shows the count in
// KiB with the exact count in the tool tip, and a rate once two readings exist.
TEST_F(MainWindow, CountersAndRatesFollowTheRelay) {
    int port = 0;
    peer::Fd listener = peer::BindLoopback(port);
    Open("RunMode=Client\nGUIUpdateInterval=1\n[VSP]\nCOM1=127.0.0.1:" + std::to_string(port) + ";Active;Client\n");
    const int app = ::open(Port("COM1").toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(app, 0);
    peer::Fd device = peer::AcceptOne(listener.get());
    ASSERT_GE(device.get(), 0);
    const std::string data = peer::Pattern(102400, 7);
    ASSERT_TRUE(peer::WriteAll(device.get(), data));
    std::string got;
    ASSERT_TRUE(WaitUntil([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(app, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        return got.size() >= data.size();
    }, 10000));
    EXPECT_EQ(got, data);
    // The refresh timer brings the count in.
    EXPECT_TRUE(WaitUntil([&] { return Cell(0, 4) == "100 KiB"; }, 5000)) << Cell(0, 4).toStdString();
    EXPECT_EQ(Cell(0, 4, Qt::ToolTipRole), "102,400 bytes");
    EXPECT_EQ(Cell(0, 3), "0 B");
    // Rates from two readings a second apart (a clock far ahead of the timer's, so its own
    // readings in between do not count).
    const qint64 t0 = qint64(1) << 50;
    View()->SampleRates(t0);
    ASSERT_TRUE(peer::WriteAll(device.get(), data.substr(0, 51200)));
    got.clear();
    ASSERT_TRUE(WaitUntil([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(app, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        return got.size() >= 51200;
    }, 10000));
    // The count follows the write into the port: the program may read before it is added.
    ASSERT_TRUE(WaitUntil([&] { return View()->Rows()->Item(0)->Data()->SerialOutBytes() == 153600; }, 5000));
    View()->SampleRates(t0 + 1000);
    EXPECT_EQ(Cell(0, 7), "0 B/s / 50.0 KiB/s");
    ::close(app);
}

TEST_F(MainWindow, KeywordHighlightsMatchingNotesAndIsStored) {
    const std::string p = std::to_string(peer::UnusedPort());
    Open("RunMode=Client\n[VSP]\nCOM1=127.0.0.1:" + p + ";Active;Client\nCOM2=127.0.0.2:" + p +
         ";Active;Client\n[VSPNOTE]\nCOM1=xabcx\nCOM2=ABC\n");
    window->askKeyword = [](QString& k) {
        k = QStringLiteral("abc");
        return true;
    };
    window->Action("shownotekeyword")->trigger();
    EXPECT_EQ(View()->data(View()->index(RowOf("COM1"), 2), Qt::BackgroundRole).value<QBrush>().color(), QColor(Qt::red));
    EXPECT_FALSE(View()->data(View()->index(RowOf("COM2"), 2), Qt::BackgroundRole).isValid());
    EXPECT_EQ(Stored("GlobalSet", "notekeyword"), "abc");
    window->Action("stopshownotekeyword")->trigger();
    EXPECT_FALSE(View()->data(View()->index(RowOf("COM1"), 2), Qt::BackgroundRole).isValid());
}

TEST_F(MainWindow, DeleteRemovesTheSelectedMappingOrAsksForASelection) {
    const std::string p = std::to_string(peer::UnusedPort());
    Open("RunMode=Client\n[VSP]\nCOM1=127.0.0.1:" + p + ";Active;Client\nCOM2=127.0.0.2:" + p + ";Active;Client\n");
    // A row with the keyboard focus but not highlighted is not chosen.
    window->ListView()->selectionModel()->setCurrentIndex(View()->index(0, 0), QItemSelectionModel::NoUpdate);
    window->Action("actDelVSP")->trigger();
    EXPECT_EQ(boxes->shown, QStringList{GetMsgText("msg_pleaseselectvsp")});
    EXPECT_EQ(Column(0).size(), 2);
    Select("COM1");
    window->Action("actDelVSP")->trigger();
    EXPECT_EQ(Column(0), QStringList{"COM2"});
    EXPECT_FALSE(QFileInfo::exists(Port("COM1")));
    // The next row is not taken by a second press.
    window->Action("actDelVSP")->trigger();
    EXPECT_EQ(Column(0), QStringList{"COM2"});
    EXPECT_EQ(boxes->shown.size(), 2);
}

// A port an application holds open is not deleted: the row, the port and its link stay.
TEST_F(MainWindow, DeleteIsRefusedWhileAPortIsHeldOpen) {
    Open("RunMode=Client\n[VSP]\nCOM1=127.0.0.1:" + std::to_string(peer::UnusedPort()) + ";Active;Client\n");
    const int app = ::open(Port("COM1").toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    ASSERT_GE(app, 0);
    ASSERT_TRUE(WaitUntil([&] { return PortHeldOpen(); }, 5000));
    Select("COM1");
    window->Action("actDelVSP")->trigger();
    EXPECT_EQ(boxes->shown, QStringList{MsgFmt("vspisusedcantdel_error", {"COM1"})});
    EXPECT_EQ(Column(0), QStringList{"COM1"});
    EXPECT_TRUE(QFileInfo(Port("COM1")).isSymLink());
    EXPECT_FALSE(Stored("VSP", "COM1").isEmpty());
    ::close(app);
}

// Minimising to the tray hides the window and stops the counters; without a notification area
// the window stays and says why. The hot key cannot be had without X11: hiding is refused.
TEST_F(MainWindow, InterfaceModesKeepTheWindowReachable) {
    Open("RunMode=Client\n[VSP]\nCOM1=127.0.0.1:" + std::to_string(peer::UnusedPort()) + ";Active;Client\n");
    Tzelkw::trayAvailable = [] { return false; };
    EXPECT_FALSE(window->SetIntfMode(im_mintotray));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(boxes->shown.value(0), GetMsgText("msg_notray"));
    EXPECT_EQ(window->CurrIntfMode(), im_normal);

    Tzelkw::trayAvailable = [] { return true; };
    ASSERT_TRUE(window->SetIntfMode(im_mintotray));
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->ListView()->isEnabled());
    EXPECT_EQ(window->CurrIntfMode(), im_mintotray);
    window->Action("actShowZELKW")->trigger();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->ListView()->isEnabled());

    boxes->shown.clear();
    boxes->answer = true;  // "hide in the background?" Yes
    window->Action("act_hidebg")->trigger();  // offscreen: no X11 key grab
    EXPECT_EQ(boxes->asked, QStringList{GetMsgText("msg_hidebg")});
    EXPECT_EQ(boxes->shown, QStringList{GetMsgText("msg_appendhotkeyfalse")});
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->CurrIntfMode(), im_normal);
}

// A port an application holds open keeps everything running when the window is closed; once
// it is closed the window closes and the ports go. The layout is remembered.
TEST_F(MainWindow, CloseIsRefusedWhileAPortIsHeldOpen) {
    Open("RunMode=Client\nGUIUpdateInterval=500\n[VSP]\nCOM1=127.0.0.1:" + std::to_string(peer::UnusedPort()) +
         ";Active;Client\n");
    const int app = ::open(Port("COM1").toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    ASSERT_GE(app, 0);
    ASSERT_TRUE(WaitUntil([&] { return PortHeldOpen(); }, 5000));
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(boxes->shown.size(), 1);
    EXPECT_TRUE(QFileInfo(Port("COM1")).isSymLink());
    EXPECT_TRUE(window->Core().RefreshTimerActive());
    ::close(app);
    ASSERT_TRUE(WaitUntil([&] { return !PortHeldOpen(); }, 5000));
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(QFileInfo::exists(Port("COM1")));
    // The list was saved once, with its mapping; the program's own release after the loop
    // must not save it again without its ports (which would empty it).
    const QString line = Stored("VSP", "COM1");
    EXPECT_FALSE(line.isEmpty());
    window->Core().ReleaseForExit();
    EXPECT_EQ(Stored("VSP", "COM1"), line);
    EXPECT_EQ(Stored("Window", "ColumnWidths").split(',').size(), 8);
    EXPECT_FALSE(Stored("Window", "Size").isEmpty());
}

}  // namespace
