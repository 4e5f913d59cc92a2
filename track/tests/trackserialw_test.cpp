// The data tracking window over a real client mapping (a loopback device played by the test):
// both directions as time-stamped lines, hex and raw, the line limit (0, and lowered), pause
// keeping blocks up to its bound, saving, a second port replacing the first, closing that
// removes the hooks, and the translation.
#include "core/msgtext.h"
#include "testing/looppeer.h"
#include "track/trackserialw.h"
#include "ui/tests/mainwindowhome.h"
#include "ui/tests/modal.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTest>
#include <fcntl.h>
#include <unistd.h>

using namespace zelk;
using namespace zelk::testing;
namespace peer = zelk::testpeer;

// QString lives in the global namespace, so argument-dependent lookup finds this printer only
// while it stays there and not in the unnamed namespace below. Failed comparisons then print the
// text itself.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// A missing child is reported by name, but EXPECT does not stop the test: callers dereference the
// result at once, so a renamed widget shows up as this message followed by a crash.
template <typename T>
T* Part(QWidget& w, const char* name) {
    T* p = w.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(p, nullptr) << name;
    return p;
}

// Splitting an empty string would give a list with one empty entry. The check makes a cleared view
// compare equal to QStringList().
QStringList ViewLines(Ttrackserialw& w, const char* view) {
    const QString text = Part<QPlainTextEdit>(w, view)->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

// "时戳(<time>):<text>" with a time of day.
::testing::AssertionResult IsLine(const QString& line, const QString& text) {
    // The part after the seconds is left open for a suffix such as AM or PM. The dot must match
    // line breaks too, because raw text like "ok\n" is compared with its newline.
    static const QRegularExpression stamp(QStringLiteral("^时戳\\(\\d{1,2}:\\d{2}:\\d{2}[^)]*\\):(.*)$"),
                                          QRegularExpression::DotMatchesEverythingOption);
    const auto m = stamp.match(line);
    if (m.hasMatch() && m.captured(1) == text) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << line.toStdString() << " is not a line of " << text.toStdString();
}

class TrackWindow : public MainWindow {
protected:
    // The window's destructor calls StopTrackVSP through the raw mapping pointers it holds. This
    // body runs before the base class is destroyed, so the reset comes while those pointers are
    // still valid.
    ~TrackWindow() override {
        track.reset();  // before the mappings go
        for (int fd : apps) ::close(fd);
    }
    // The main window with client mappings COM1.. to loopback listeners of the test.
    void OpenMappings(int count) {
        std::string ini = "RunMode=Client\n[VSP]\n";
        // Each listener is bound before its entry is written, because the entry needs the port
        // number. With a count of 0 there is no mapping at all, which is enough for the tests that
        // feed the window directly.
        for (int i = 0; i < count; ++i) {
            int port = 0;
            listeners.push_back(peer::BindLoopback(port));
            ini += "COM" + std::to_string(i + 1) + "=127.0.0.1:" + std::to_string(port) + ";Active;Client\n";
        }
        Open(ini);
        track = std::make_unique<Ttrackserialw>();
    }
    // Null when the port has no item in the current build interface; the tests assert on the
    // result before using it.
    TBaseMainTransClass* Trans(const QString& name) {
        TVSPListItem* item = window->CurrBuildIntf()->FindVSPItem(name);
        return item ? item->Data() : nullptr;
    }
    // Opens the port as an application and accepts the mapping's connection for it.
    void Connect(int index) {
        // The index counts from 0 and the port names from 1, so index 0 opens COM1. O_NONBLOCK
        // matters for DeviceSends: its read has to return at once when nothing has arrived, or
        // WaitUntil could not go on polling.
        const int app = ::open(Port(QStringLiteral("COM%1").arg(index + 1)).toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(app, 0);
        // Both vectors grow by one per call, so Connect has to be called for 0, then 1, and so on.
        // Otherwise apps[index] and devices[index] would belong to another mapping than
        // listeners[index].
        apps.push_back(app);
        devices.push_back(peer::AcceptOne(listeners[index].get()));
        ASSERT_GE(devices.back().get(), 0);
    }
    // The application writes `bytes`; the device gets them.
    void AppSends(int index, const std::string& bytes) {
        // Reading the bytes back at the device shows that they passed through the mapping. The
        // tracked line comes later, through the event loop, so the tests still wait for it.
        ASSERT_EQ(::write(apps[index], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        ASSERT_EQ(peer::ReadUpTo(devices[index].get(), bytes.size()), bytes);
    }
    // The device sends `bytes`; the application reads them.
    void DeviceSends(int index, const std::string& bytes) {
        ASSERT_TRUE(peer::WriteAll(devices[index].get(), bytes));
        std::string got;
        // A read may return only part of the bytes, so the pieces are collected until enough have
        // come. A failed or empty read is simply tried again at the next poll. The comparison
        // afterwards also catches surplus or altered bytes.
        ASSERT_TRUE(WaitUntil([&] {
            char buf[256];
            const ssize_t n = ::read(apps[index], buf, sizeof buf);
            if (n > 0) got.append(buf, size_t(n));
            return got.size() >= bytes.size();
        }));
        ASSERT_EQ(got, bytes);
    }
    // Pushes straight into the window, send and receive in turn, so the queue gets twice `each`
    // blocks. Every block is its own index as decimal text, which makes order checkable: block 29
    // reads "3239" in hex.
    void Feed(int each) {
        for (int i = 0; i < each; ++i) {
            track->ShowTrackSendData(QByteArray::number(i));
            track->ShowTrackRecData(QByteArray::number(i));
        }
    }

    std::unique_ptr<Ttrackserialw> track;
    // Parallel to `apps`: the same index stands for the same mapping in all three.
    std::vector<peer::Fd> listeners, devices;
    std::vector<int> apps;
};

TEST_F(TrackWindow, BothDirectionsOfARunningMappingAsTimeStampedLinesHexOrRaw) {
    OpenMappings(1);
    TBaseMainTransClass* trans = Trans("COM1");
    ASSERT_NE(trans, nullptr);
    ASSERT_TRUE(track->Track(window->CurrBuildIntf(), trans));
    EXPECT_TRUE(track->isVisible());
    EXPECT_EQ(track->MainTransClass(), trans);
    EXPECT_EQ(track->CurrBuildIntf(), window->CurrBuildIntf());
    EXPECT_EQ(Part<QLabel>(*track, "UI_ShowSerialName")->text(), "COM1");
    EXPECT_EQ(Part<QSpinBox>(*track, "UI_ShowBuffsize")->value(), 128);
    EXPECT_TRUE(trans->ActiveTrackVSP());

    ASSERT_NO_FATAL_FAILURE(Connect(0));
    ASSERT_NO_FATAL_FAILURE(AppSends(0, "AB\r"));
    ASSERT_NO_FATAL_FAILURE(DeviceSends(0, std::string("\x01\x0A\xFF", 3)));
    // The lines appear only after the posted wake-up and the drain timer have run, so the test has
    // to let the event loop turn.
    ASSERT_TRUE(WaitUntil([&] { return track->SendLines().size() == 1 && track->RecLines().size() == 1; }));
    EXPECT_TRUE(IsLine(track->SendLines()[0], "41420D"));
    EXPECT_TRUE(IsLine(track->RecLines()[0], "010AFF"));

    // The form is chosen when a block is drained. The first blocks have already become lines by
    // now, so the switch affects only those that follow.
    Part<QCheckBox>(*track, "UI_Showrawdata")->setChecked(true);
    ASSERT_NO_FATAL_FAILURE(AppSends(0, "AB\r"));
    ASSERT_NO_FATAL_FAILURE(DeviceSends(0, "ok\n"));
    ASSERT_TRUE(WaitUntil([&] { return track->SendLines().size() == 2 && track->RecLines().size() == 2; }));
    // Newest on top; the earlier line keeps the form it arrived in.
    EXPECT_TRUE(IsLine(track->SendLines()[0], "AB\r"));
    EXPECT_TRUE(IsLine(track->SendLines()[1], "41420D"));
    EXPECT_TRUE(IsLine(track->RecLines()[0], "ok\n"));
    // The views show one line per block, control characters escaped.
    const QStringList shown = ViewLines(*track, "UI_ShowSendData");
    ASSERT_EQ(shown.size(), 2);
    // SendLines returns the stored text with a real carriage return, while the view shows it as a
    // backslash and an r.
    EXPECT_TRUE(IsLine(shown[0], "AB\\r"));
    EXPECT_TRUE(IsLine(shown[1], "41420D"));
    EXPECT_EQ(ViewLines(*track, "UI_ShowRecData").size(), 2);
    EXPECT_EQ(boxes->shown, QStringList());
}

TEST_F(TrackWindow, LineLimitZeroKeepsNothingAndALowerLimitTakesEffectAtTheNextBlock) {
    OpenMappings(0);
    auto* size = Part<QSpinBox>(*track, "UI_ShowBuffsize");
    size->setValue(0);
    Feed(5);
    // Nothing is expected to appear, so there is no condition to wait for. Several drain intervals
    // give a wrong line time to show up.
    QTest::qWait(3 * Ttrackserialw::kDrainMs);
    EXPECT_EQ(track->SendLines(), QStringList());
    EXPECT_EQ(track->RecLines(), QStringList());
    EXPECT_EQ(ViewLines(*track, "UI_ShowSendData"), QStringList());

    size->setValue(128);
    Feed(30);
    ASSERT_TRUE(WaitUntil([&] { return track->SendLines().size() == 30 && track->RecLines().size() == 30; }));
    size->setValue(10);
    // Changing the spin box does not trim by itself. Trimming happens in ShowLines, which Drain
    // reaches only when it has taken at least one block.
    QTest::qWait(3 * Ttrackserialw::kDrainMs);
    EXPECT_EQ(track->RecLines().size(), 30) << "trimmed before the next block";
    track->ShowTrackSendData("next");
    ASSERT_TRUE(WaitUntil([&] { return track->SendLines().size() == 10; }));
    // The single block was a send, yet the receive side is trimmed as well, because Drain passes
    // both directions through ShowLines even when one has nothing new.
    EXPECT_EQ(track->RecLines().size(), 10);
    EXPECT_TRUE(IsLine(track->SendLines()[0], "6E657874"));
    EXPECT_TRUE(IsLine(track->RecLines()[0], "3239")) << "the newest of the 30: \"29\"";
    // Ten of the 30 receive blocks remain, "29" down to "20", so the last index holds "20", which
    // is 3230 in hex.
    EXPECT_TRUE(IsLine(track->RecLines()[9], "3230"));
    // Hex lines contain nothing to escape, so view and list must be identical. This checks the
    // partial edit of the document: 21 old send lines leave at the bottom while one enters at the
    // top.
    EXPECT_EQ(ViewLines(*track, "UI_ShowSendData"), track->SendLines());
    EXPECT_EQ(ViewLines(*track, "UI_ShowRecData"), track->RecLines());
}

TEST_F(TrackWindow, PauseKeepsBlocksUpToItsBoundAndCountsTheRest) {
    OpenMappings(0);
    // The highest limit the spin box takes, so that no line is trimmed and the counts below depend
    // on the feed's bound alone.
    Part<QSpinBox>(*track, "UI_ShowBuffsize")->setValue(10000);
    Feed(2);
    ASSERT_TRUE(WaitUntil([&] { return track->SendLines().size() == 2; }));
    auto* pause = Part<QCheckBox>(*track, "UI_PauseShow");
    pause->setChecked(true);
    // The blocks have at most four bytes each, so the block count is reached long before the byte
    // bound: 5000 - 4096 = 904 are refused.
    Feed(2500);  // 5000 blocks, 904 past the bound
    QTest::qWait(3 * Ttrackserialw::kDrainMs);
    EXPECT_EQ(track->SendLines().size(), 2) << "the views stand still while paused";
    EXPECT_EQ(track->Held(), TTrackFeed::kMaxBlocks);
    EXPECT_EQ(track->Dropped(), 5000 - TTrackFeed::kMaxBlocks);
    auto* counts = Part<QLabel>(*track, "UI_ShowDropped");
    // While paused no drain updates the label. It follows the refresh timer, hence the wait.
    ASSERT_TRUE(WaitUntil([&] { return counts->text().contains("4096") && counts->text().contains("904"); })) << counts->text().toStdString();

    pause->setChecked(false);
    // Everything kept arrives: the first 2048 blocks of each direction, in order.
    ASSERT_EQ(track->SendLines().size(), 2 + 2048);
    ASSERT_EQ(track->RecLines().size(), 2 + 2048);
    EXPECT_TRUE(IsLine(track->SendLines()[0], QString::fromLatin1(QByteArray::number(2047).toHex().toUpper())));
    // Index 0 is block 2047 and index 2047 is block 0, whose text "0" is 30 in hex. The two lines
    // from before the pause lie below it.
    EXPECT_TRUE(IsLine(track->RecLines()[2047], "30"));
    EXPECT_EQ(track->Held(), 0);
    EXPECT_EQ(track->Dropped(), 904) << "the count stays until cleared";
    Part<QPushButton>(*track, "Button1")->click();
    EXPECT_EQ(track->SendLines(), QStringList());
    EXPECT_EQ(ViewLines(*track, "UI_ShowRecData"), QStringList());
    EXPECT_EQ(track->Dropped(), 0);
}

TEST_F(TrackWindow, SavesTheShownLinesOrOneDirectionsBytes) {
    OpenMappings(0);
    track->ShowTrackSendData("AB");
    // The length is given because the block starts with a zero byte, where a plain C string would
    // end.
    track->ShowTrackRecData(QByteArray("\x00\xFF", 2));
    track->ShowTrackSendData("\r\n");
    ASSERT_TRUE(WaitUntil([&] { return track->SendLines().size() == 2 && track->RecLines().size() == 1; }));

    const QString text = home.file("shown.txt");
    ASSERT_TRUE(track->SaveText(text));
    const QStringList lines = QString::fromStdString(ReadFile(text)).split('\n');
    // Two titles, two send lines, one receive line and the empty separator make six. The seventh
    // entry is the empty string after the final newline.
    ASSERT_EQ(lines.size(), 7) << ReadFile(text);
    EXPECT_EQ(lines[0], Part<QGroupBox>(*track, "UI_GBVSPSend")->title());
    // The text file keeps the order of the view, newest first, so the later CR LF block precedes
    // "AB".
    EXPECT_TRUE(IsLine(lines[1], "0D0A"));
    EXPECT_TRUE(IsLine(lines[2], "4142"));
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], Part<QGroupBox>(*track, "UI_GBVSPRec")->title());
    EXPECT_TRUE(IsLine(lines[5], "00FF"));

    // Through the button: the file kind is the dialog's filter.
    const struct {
        // Index into the dialog's filter list: 0 is the text form, 1 the sent bytes and 2 the
        // received bytes. The expected bytes are in order of arrival, the reverse of the view.
        int filter;
        const char* file;
        std::string bytes;
    } cases[] = {{1, "sent.bin", "AB\r\n"}, {2, "received.bin", std::string("\x00\xFF", 2)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const QString path = home.file(c.file);
        // Registered before the click, because the click runs the dialog's own event loop and
        // returns only after the dialog has closed.
        OnNextModal<QFileDialog>([&](QFileDialog* d) {
            d->selectNameFilter(d->nameFilters().value(c.filter));
            d->selectFile(path);
            QMetaObject::invokeMethod(d, "accept");
        });
        Part<QPushButton>(*track, "UI_SaveData")->click();
        EXPECT_EQ(ReadFile(path), c.bytes);
    }
    EXPECT_EQ(boxes->shown, QStringList());
    QString error;
    // The folder does not exist, so the file cannot be opened; the call must fail and fill in the
    // reason.
    EXPECT_FALSE(track->SaveRaw(TTrackDir::Send, home.file("no/such/folder.bin"), &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST_F(TrackWindow, ASecondPortReplacesTheFirstAndClosingRemovesTheHooks) {
    OpenMappings(2);
    TBaseMainTransClass* com1 = Trans("COM1");
    TBaseMainTransClass* com2 = Trans("COM2");
    ASSERT_TRUE(com1 && com2);
    ASSERT_TRUE(track->Track(window->CurrBuildIntf(), com1));
    ASSERT_NO_FATAL_FAILURE(Connect(0));
    ASSERT_NO_FATAL_FAILURE(Connect(1));
    ASSERT_NO_FATAL_FAILURE(AppSends(0, "one"));
    ASSERT_TRUE(WaitUntil([&] { return track->SendLines().size() == 1; }));

    ASSERT_TRUE(track->Track(window->CurrBuildIntf(), com2));
    EXPECT_FALSE(com1->ActiveTrackVSP());
    EXPECT_TRUE(com2->ActiveTrackVSP());
    EXPECT_EQ(Part<QLabel>(*track, "UI_ShowSerialName")->text(), "COM2");
    EXPECT_EQ(track->SendLines(), QStringList()) << "the first port's lines went with it";
    // COM1 sends before COM2, so a hook left on COM1 would add a line of its own. Exactly one
    // line, "two" (74776F), shows that only the second port is still tracked.
    ASSERT_NO_FATAL_FAILURE(AppSends(0, "from COM1"));
    ASSERT_NO_FATAL_FAILURE(AppSends(1, "two"));
    ASSERT_TRUE(WaitUntil([&] { return track->SendLines().size() == 1; }));
    EXPECT_TRUE(IsLine(track->SendLines()[0], "74776F"));

    // A null mapping is refused before anything changes, so COM2 is still being tracked when the
    // button closes the window.
    EXPECT_FALSE(track->Track(window->CurrBuildIntf(), nullptr));
    Part<QPushButton>(*track, "BitBtn1")->click();
    EXPECT_FALSE(track->isVisible());
    EXPECT_FALSE(com2->ActiveTrackVSP());
    EXPECT_EQ(track->MainTransClass(), nullptr);
    EXPECT_EQ(track->CurrBuildIntf(), nullptr);
    // Paused, a block that still reached the window would be held: none is.
    Part<QCheckBox>(*track, "UI_PauseShow")->setChecked(true);
    ASSERT_NO_FATAL_FAILURE(AppSends(1, "late"));
    ASSERT_NO_FATAL_FAILURE(DeviceSends(1, "late too"));
    QTest::qWait(3 * Ttrackserialw::kDrainMs);
    EXPECT_EQ(track->Held(), 0);
    // Resuming drains the feed. With nothing queued the one line from COM2 must remain, and the
    // receive side stays empty.
    Part<QCheckBox>(*track, "UI_PauseShow")->setChecked(false);
    EXPECT_EQ(track->SendLines().size(), 1) << "the views keep their lines after closing";
    EXPECT_TRUE(track->RecLines().isEmpty());
}

TEST_F(TrackWindow, TranslatedByItsFormSection) {
    const struct {
        const char* file;
        const char* title;
        const char* label;
        const char* clear;
    } cases[] = {{"English.ini", "Tracking port data", "Watching the virtual port:", "Clear"},
                 {"Chinese.ini", "跟踪串口数据", "正在监视虚拟串口：", "清除缓冲区"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The language has to be set up before the window is created, because the constructor
        // translates the form. The Chinese texts equal those BuildForm sets, so the English row is
        // the one that shows a replacement.
        Start("RunMode=Client\n", QString::fromLatin1(c.file));
        Ttrackserialw w;
        EXPECT_EQ(w.windowTitle(), QString::fromUtf8(c.title));
        EXPECT_EQ(Part<QLabel>(w, "Label1")->text(), QString::fromUtf8(c.label));
        EXPECT_EQ(Part<QPushButton>(w, "Button1")->text(), QString::fromUtf8(c.clear));
        EXPECT_TRUE(Part<QLabel>(w, "UI_ShowDropped")->text().contains('0'));
        EXPECT_EQ(WrittenBack(home.file(QStringLiteral("Language/") + c.file)), QStringList());
        FreeGlobalConfig();
    }
}

}  // namespace
