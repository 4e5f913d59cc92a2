/*
 * Drives the Telnet console window over real sockets and checks what it shows, what it sends and
 * when it connects or hangs up. Each test calls StartWith before it builds the window, since the
 * window takes its texts from the loaded language. The first tests play the device themselves
 * through LoopDevice, writing raw bytes on the accepted socket. The TelnetConsole tests talk to a
 * devsim process instead and read its record file to see which log-ins and commands arrived. Text
 * from a device shows up only after Qt events have run, so the tests wait for it with WaitUntil.
 */
#include "core/language.h"
#include "core/msgtext.h"
#include "lang/tests/langhome.h"
#include "telnet/inputpwdw.h"
#include "telnet/telnetw.h"
#include "testing/looppeer.h"
#include "tests/e2e/peers.h"
#include "ui/tests/modal.h"

#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

using namespace zelk;
using namespace zelk::testpeer;
using zelk::testing::OnNextModal;
using zelk::testing::WaitUntil;
using zelk::testing::WrittenBack;

// Must stand in the global namespace beside QString, because gtest finds it by argument-dependent
// lookup. With it a failed comparison prints the text itself.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

class TelnetWindow : public zelk::testing::LangHome {
protected:
    void StartWith(const QString& lang) {
        QDir().mkpath(home_.file("Language"));
        // QFile::copy never overwrites, so this fails if the folder already holds a file of that
        // name.
        ASSERT_TRUE(QFile::copy(QString(ZELK_SOURCE_DIR) + "/data/Language/" + lang, home_.file("Language/" + lang)));
        // The copy inherits the permissions of its source, which may be read-only; the owner needs
        // write access for the language file to be writable.
        QFile(home_.file("Language/" + lang)).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        Start(lang);
        ASSERT_TRUE(LanguageLoaded());
    }
    // Joins with LF, so a line that itself holds an LF looks like two here. Tests about line
    // breaks compare ViewLines() instead.
    QString ViewText(const Ttelnetw& w) const { return w.ViewLines().join(QLatin1Char('\n')); }
    // Types `text` into the view as keys.
    static void Type(Ttelnetw& w, const QString& text) {
        for (const QChar c : text) {
            if (c == QLatin1Char('\n')) QTest::keyClick(w.View(), Qt::Key_Return);
            else QTest::keyClicks(w.View(), QString(c));
        }
    }
};

// A peer on 127.0.0.1 that the window connects to; the test plays the device.
struct LoopDevice {
    // Runs after `port = 0`, so the number that BindLoopback writes into `port` stays. The kernel
    // queues connections on the listener, which lets a test on one thread open the window's
    // connection first and call Accept() afterwards.
    LoopDevice() { listener = BindLoopback(port); }
    Fd Accept() { return AcceptOne(listener.get()); }
    int port = 0;
    Fd listener;
};

TEST_F(TelnetWindow, BothLanguagesTranslateTheFormAndFillTheConversionList) {
    struct Case {
        const char* lang;
        const char* caption;
        const char* reconnect;
    };
    // The two captions differ in script as well as wording, so a file read in the wrong encoding
    // fails here too.
    for (const Case& c : {Case{"English.ini", "Telnet console", "&Reconnect"}, Case{"Chinese.ini", "Telnet管理", "重新连接"}}) {
        StartWith(c.lang);
        Ttelnetw w;
        EXPECT_EQ(w.windowTitle(), U(c.caption));
        EXPECT_EQ(w.findChild<QPushButton*>("Button2")->text(), U(c.reconnect));
        QStringList items;
        for (int i = 0; i < w.CharsetList()->count(); ++i) items << w.CharsetList()->itemText(i);
        EXPECT_EQ(items, QStringList({GetMsgText("cfg_TelnetCHPRC"), GetMsgText("cfg_TelnetCHROC"), GetMsgText("cfg_Unicodetobg"),
                                      GetMsgText("cfg_Unicodetobig5"), GetMsgText("cfg_Unicodetocust")}));
        EXPECT_EQ(w.CharsetList()->currentIndex(), 0);
        EXPECT_EQ(w.TelnetServerPort(), 23);
        EXPECT_EQ(w.ViewLines(), QStringList({"Memo1"}));
        EXPECT_EQ(WrittenBack(home_.file(QStringLiteral("Language/") + c.lang)), QStringList()) << c.lang;
        // Called by hand so that each pass ends like a test of its own; gtest calls it once more
        // after the body.
        TearDown();
    }
}

TEST_F(TelnetWindow, ReceivedTextKeepsTheLineRulesAndKeysGoOutWithoutEcho) {
    StartWith("English.ini");
    LoopDevice dev;
    Ttelnetw w;
    ASSERT_TRUE(w.OpenTelnet("127.0.0.1", dev.port, true));
    Fd peer = dev.Accept();
    ASSERT_GE(peer.get(), 0);
    // The `true` given to OpenTelnet starts the log-in, which sends this "a". ReadUpTo runs no Qt
    // events, so the byte must go out without help from this thread's event loop.
    EXPECT_EQ(ReadUpTo(peer.get(), 1), "a");
    EXPECT_EQ(w.ViewLines(), QStringList({""}));  // emptied by the opening

    // CR LF is one line break: "def" stays open as the last line, and the next piece continues it.
    ASSERT_TRUE(WriteAll(peer.get(), "abc\r\ndef"));
    ASSERT_TRUE(WaitUntil([&] { return w.ViewLines() == QStringList({"abc", "def"}); })) << ViewText(w).toStdString();
    // "gh" completes "def" to "defgh". The lone LF stays inside that line as a character, while
    // the final CR ends it and opens an empty one.
    ASSERT_TRUE(WriteAll(peer.get(), "gh\nij\r"));
    ASSERT_TRUE(WaitUntil([&] { return w.ViewLines() == QStringList({"abc", "defgh\nij", ""}); })) << ViewText(w).toStdString();
    ASSERT_TRUE(WriteAll(peer.get(), "\nkl"));  // the LF of the CR before, in a read of its own
    ASSERT_TRUE(WaitUntil([&] { return w.ViewLines() == QStringList({"abc", "defgh\nij", "kl"}); })) << ViewText(w).toStdString();

    Type(w, "q\n");
    EXPECT_EQ(ReadUpTo(peer.get(), 2), "q\n");  // Enter is one LF
    // Neither "q" nor Enter changed the view: what is typed shows only if the device echoes it.
    EXPECT_EQ(w.ViewLines(), QStringList({"abc", "defgh\nij", "kl"}));

    // The device hangs up: the status bar says so, typing sends nothing any more.
    EXPECT_TRUE(w.StatusText().isEmpty());
    // The "a" and "q\n" have been read by now, so this close ends the stream normally. With unread
    // bytes left, Linux would send a reset instead.
    peer.reset();
    ASSERT_TRUE(WaitUntil([&] { return !w.IsConnected(); }));
    EXPECT_TRUE(w.StatusText().contains("closed by the peer")) << w.StatusText().toStdString();
    Type(w, "z\n");
    EXPECT_EQ(w.ViewLines(), QStringList({"abc", "defgh\nij", "kl"}));
}

TEST_F(TelnetWindow, AnotherConversionShowsTheHistoryAgainAndTheHistoryRestartsPast2048) {
    StartWith("English.ini");
    LoopDevice dev;
    Ttelnetw w;
    ASSERT_TRUE(w.OpenTelnet("127.0.0.1", dev.port, false));
    Fd peer = dev.Accept();
    // The length is given because the text holds NUL bytes; without it the string would end after
    // "A".
    ASSERT_TRUE(WriteAll(peer.get(), std::string("\x41\x00\x42\x00", 4)));
    // Under conversion 0 each of the four bytes shows as one character, the NULs included.
    // value(0) gives an empty string when there is no line yet.
    ASSERT_TRUE(WaitUntil([&] { return w.ViewLines().value(0).size() == 4; }));
    // Reads the same four bytes again as UTF-16LE: 41 00 is "A" and 42 00 is "B". The view is
    // redrawn inside this call, so no wait is needed.
    w.CharsetList()->setCurrentIndex(3);
    EXPECT_EQ(w.ViewLines(), QStringList({"AB"}));

    w.CharsetList()->setCurrentIndex(0);
    ASSERT_TRUE(WriteAll(peer.get(), std::string(2100, 'z')));
    // Waits for the whole run, so that the four GBK bytes come as a later piece, after the history
    // has passed 2048 bytes.
    ASSERT_TRUE(WaitUntil([&] { return ViewText(w).count('z') == 2100; }));
    ASSERT_TRUE(WriteAll(peer.get(), "\xbc\xf2\xcc\xe5"));  // 简体 in GBK
    ASSERT_TRUE(WaitUntil([&] { return ViewText(w).endsWith(U("简体")); })) << ViewText(w).toStdString();
    // Redraws from the kept bytes alone. The 4 + 2100 bytes received earlier are gone from the
    // history, so just the last two characters come back, now in traditional form.
    w.CharsetList()->setCurrentIndex(1);
    EXPECT_EQ(w.ViewLines(), QStringList({U("簡體")}));
}

TEST_F(TelnetWindow, ASecondDeviceClosesTheFirstAndAFailedOpenKeepsTheFields) {
    StartWith("English.ini");
    LoopDevice first, second;
    Ttelnetw w;
    // A first open that fails leaves its target in the empty fields: Reconnect can try again.
    const int none = UnusedPort();
    EXPECT_FALSE(w.OpenTelnet("127.0.0.1", none, false));
    EXPECT_EQ(w.TelnetServerIp(), "127.0.0.1");
    EXPECT_EQ(w.TelnetServerPort(), none);
    ASSERT_TRUE(w.OpenTelnet("127.0.0.1", first.port, false));
    Fd a = first.Accept();
    // Uses another spelling of the same host, so that the checks below can tell the new address
    // from the old one.
    ASSERT_TRUE(w.OpenTelnet("localhost", second.port, false));
    Fd b = second.Accept();
    // SeesEndOfStream also fails if a byte comes before the end, so this shows as well that
    // opening without log-in sent nothing.
    EXPECT_TRUE(SeesEndOfStream(a.get()));
    EXPECT_EQ(w.TelnetServerIp(), "localhost");
    EXPECT_EQ(w.TelnetServerPort(), second.port);

    // Unlike the failed first open, this one finds the fields filled: they keep the last target
    // that worked, though its connection is closed all the same.
    EXPECT_FALSE(w.OpenTelnet("127.0.0.1", UnusedPort(), true));
    EXPECT_TRUE(SeesEndOfStream(b.get()));
    ASSERT_EQ(w.ViewLines().size(), 1);
    EXPECT_TRUE(w.ViewLines()[0].contains("refused", Qt::CaseInsensitive)) << ViewText(w).toStdString();
    EXPECT_EQ(w.TelnetServerIp(), "localhost");
    EXPECT_EQ(w.TelnetServerPort(), second.port);
    EXPECT_FALSE(w.IsConnected());
    Type(w, "k");  // dropped: nothing to send it on
    EXPECT_EQ(w.ViewLines().size(), 1);

    // Reconnecting takes the fields and starts the log-in.
    w.findChild<QPushButton*>("Button2")->click();
    // The click connects to `second` again, the target still in the fields, not to the port that
    // refused.
    Fd again = second.Accept();
    ASSERT_GE(again.get(), 0);
    EXPECT_EQ(ReadUpTo(again.get(), 1), "a");
    EXPECT_TRUE(w.IsConnected());
}

TEST_F(TelnetWindow, ClosingTheWindowAnyWayHidesItAndClosesTheConnection) {
    StartWith("English.ini");
    LoopDevice dev;
    Ttelnetw w;
    for (int how = 0; how < 2; ++how) {
        // Needed in both passes: the first close hides the window, and a window never shown would
        // pass the isHidden() check for nothing.
        w.show();
        ASSERT_TRUE(w.OpenTelnet("127.0.0.1", dev.port, false));
        Fd peer = dev.Accept();
        if (how == 0) w.findChild<QPushButton*>("Button1")->click();  // the close action
        else w.close();
        EXPECT_TRUE(w.isHidden());
        EXPECT_FALSE(w.IsConnected());
        EXPECT_TRUE(SeesEndOfStream(peer.get())) << how;
    }
}

// --- against devsim's Telnet console -----------------------------------------------------

class TelnetConsole : public TelnetWindow {
protected:
    void SetUp() override {
        record_ = home_.file("record.log").toStdString();
        ASSERT_TRUE(devsim_.Start({"--record", record_, "--telnet-password", "s3cret", "--telnet", "0"})) << devsim_.Log();
        port_ = devsim_.Port(0);
        ASSERT_NE(port_, 0);
    }
    // Stops devsim before the base class cleans up, as its record file lies under home_.
    void TearDown() override {
        EXPECT_TRUE(devsim_.Stop()) << devsim_.Log();
        TelnetWindow::TearDown();
    }
    // The records without connection and terminal-type lines and without their second field, the
    // port, which changes from run to run. "telnet-login 40123 ok" becomes "telnet-login ok"; a
    // record with nothing after the port keeps a trailing space, as in "telnet-logout ".
    QStringList Records() const {
        QStringList out;
        for (const QString& l : QString::fromStdString(zelk::testing::ReadFile(QString::fromStdString(record_))).split('\n'))
            if (!l.isEmpty() && !l.startsWith("telnet-connect") && !l.startsWith("telnet-ttype")) out << l.section(' ', 0, 0) + ' ' + l.section(' ', 2);
        return out;
    }
    std::string AllRecords() const { return zelk::testing::ReadFile(QString::fromStdString(record_)); }
    // Answers the next password question with `password` (OK) or cancels it (empty).
    void AnswerPassword(const QString& password) {
        // Has to be set up before the call that asks, because the question is modal and the answer
        // must come while it is open.
        OnNextModal<Tinputpwdw>([password](Tinputpwdw* d) {
            EXPECT_EQ(d->PasswordEdit()->echoMode(), QLineEdit::Password);
            EXPECT_EQ(d->PasswordEdit()->maxLength(), 8);
            if (password.isEmpty()) {
                d->findChild<QPushButton*>("BitBtn2")->click();
                return;
            }
            QTest::keyClicks(d->PasswordEdit(), password);
            d->findChild<QPushButton*>("BitBtn1")->click();
        });
    }

    zelk::peers::DevSim devsim_{ZELK_RUNTIME_DIR "/devsim"};
    std::string record_;
    uint16_t port_ = 0;
};

TEST_F(TelnetConsole, OneShotCommandsLogInRunAndLogOutAndACancelSendsNothing) {
    StartWith("English.ini");
    Ttelnetw w;
    ASSERT_TRUE(w.OpenTelnet("127.0.0.1", port_, false));
    ASSERT_TRUE(WaitUntil([&] { return ViewText(w).contains("press a to log in"); })) << ViewText(w).toStdString();

    AnswerPassword("s3cret");
    w.SendDeviceCommand("r");
    // The first command's session must be over before the next question is asked.
    ASSERT_TRUE(WaitUntil([&] { return Records().contains("telnet-logout "); })) << AllRecords();
    AnswerPassword(QString());
    w.SendDeviceCommand("v");
    AnswerPassword("wrong");
    w.SendDeviceCommand("v");
    AnswerPassword("s3cret");
    w.SendDeviceCommand("v");
    // Two log-outs, one for "r" and one for the last "v": the cancelled and the refused attempt
    // never get that far.
    ASSERT_TRUE(WaitUntil([&] { return Records().count("telnet-logout ") == 2; })) << AllRecords();
    // The cancelled question leaves no trace, and the wrong password leaves its refusal but no
    // command.
    EXPECT_EQ(Records(), QStringList({"telnet-login ok", "telnet-cmd r", "telnet-logout ", "telnet-login refused",
                                      "telnet-login ok", "telnet-cmd v", "telnet-logout "}))
        << AllRecords();
    // The record can be written before the device's text has reached the window, hence another
    // wait.
    EXPECT_TRUE(WaitUntil([&] { return ViewText(w).contains("status ok: 1 Telnet client(s) connected"); })) << ViewText(w).toStdString();
    EXPECT_TRUE(ViewText(w).contains("restarting"));
    EXPECT_EQ(AllRecords().find("s3cret"), std::string::npos);
    EXPECT_NE(AllRecords().find("telnet-ttype " + std::to_string(port_) + " dumb"), std::string::npos) << AllRecords();

    // Not connected, or no command: no question at all.
    bool asked = false;
    // If a question did open, its own event loop would fire this timer, which notes it and rejects
    // the dialog so that the test cannot hang. Otherwise the timer fires in processEvents() below
    // at the latest, while `asked` still exists.
    QTimer::singleShot(0, [&] {
        if (auto* d = qobject_cast<Tinputpwdw*>(QApplication::activeModalWidget())) {
            asked = true;
            d->reject();
        }
    });
    w.SendDeviceCommand("");
    w.CharsetList()->setFocus();
    w.close();
    w.SendDeviceCommand("r");
    QCoreApplication::processEvents();
    EXPECT_FALSE(asked);
}

TEST_F(TelnetConsole, InteractiveLogInShowsChineseTextInTheChosenConversion) {
    StartWith("Chinese.ini");
    Ttelnetw w;
    ASSERT_TRUE(w.OpenTelnet("127.0.0.1", port_, true));
    ASSERT_TRUE(WaitUntil([&] { return ViewText(w).contains("Password: "); })) << ViewText(w).toStdString();
    Type(w, "s3cret\n");
    ASSERT_TRUE(WaitUntil([&] { return ViewText(w).contains("logged in"); })) << ViewText(w).toStdString();
    EXPECT_FALSE(ViewText(w).contains("s3cret"));  // no local echo, and the device does not echo it
    Type(w, "gbk\n");
    ASSERT_TRUE(WaitUntil([&] { return ViewText(w).contains(U("简体中文测试")); })) << ViewText(w).toStdString();
    EXPECT_TRUE(w.ViewLines().contains("> gbk"));  // the device's echo

    w.CharsetList()->setCurrentIndex(1);  // simplified to traditional
    EXPECT_TRUE(ViewText(w).contains(U("簡體中文測試"))) << ViewText(w).toStdString();
    // Chosen before the command is typed, so that the reply is already read as Big5 when it
    // arrives.
    w.CharsetList()->setCurrentIndex(2);  // traditional to simplified: the device speaks Big5
    Type(w, "big5\n");
    ASSERT_TRUE(WaitUntil([&] { return ViewText(w).contains(U("繁体中文测试")); })) << ViewText(w).toStdString();
    EXPECT_TRUE(Records().contains("telnet-cmd big5")) << AllRecords();
}

}  // namespace
