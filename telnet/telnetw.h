#pragma once
// The Telnet console window: a plain terminal on a device's console (TCP port 23 as a rule).
// It shows what the device sends, converted as the list "Telnet文字内码" says (entry i is
// conversion i of textconv.h), sends every typed key at once (Enter as LF, no local echo) and
// sends one-shot device commands after asking for the device's password.
//
// The connection is a TTelnetClient (reader thread of its own); the window only shows its text
// and sends through it. Main thread only. Shown modally (exec) or not (show); closing it in any
// way hides it and closes the connection. The raw received bytes of the last kHistoryLimit or
// so are kept for showing them again under another conversion; they outlive connections.

#include <QByteArray>
#include <QDialog>

#include "telnet/linesplit.h"
#include "telnet/textconv.h"

class QAction;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QStatusBar;

namespace zelk {

class TTelnetClient;

class Ttelnetw : public QDialog {
    Q_OBJECT
public:
    static constexpr int kConnectTimeoutMs = 1000;
    static constexpr int kHistoryLimit = 2048;  // bytes kept before the history starts anew
    static constexpr int kMaxViewLines = 10000;

    explicit Ttelnetw(QWidget* parent = nullptr);
    ~Ttelnetw() override;

    // Closes an open connection, empties the view and connects to `address`:`port`; with
    // `sendLogin` the key "a" follows (it starts the device's log-in). On success the address
    // fields take the values; on failure the reason is a line of the view and they stay.
    bool OpenTelnet(const QString& address, int port, bool sendLogin);
    // Asks for the password and sends "a" password LF command LF "x", one key at a time.
    // Nothing is sent while not connected, for an empty command, or when the dialog is
    // cancelled.
    void SendDeviceCommand(const QString& command);

    QString TelnetServerIp() const;
    void SetTelnetServerIp(const QString& ip);
    int TelnetServerPort() const;
    void SetTelnetServerPort(int port);

    bool IsConnected() const;
    // What the view shows, one entry per line (tests, screenshots).
    QStringList ViewLines() const;
    // Why the connection ended, when the device closed it or broke the stream; empty otherwise.
    QString StatusText() const;
    QComboBox* CharsetList() const { return SelTelnetCharSet; }
    QPlainTextEdit* View() const { return Memo1; }

    void done(int r) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Button2Click();
    void actdiscloseExecute();
    void SelTelnetCharSetChange(int index);
    void IdTelnet1DataAvailable(const QByteArray& piece);
    void Memo1KeyPress(const QString& keys);
    void CloseConnection();
    void AppendLine(const QString& text);
    // Adds text parts to the view: the first continues the last line, each further one starts
    // a new line.
    void ShowParts(const QStringList& parts);
    int Conversion() const;

    TTelnetClient* IdTelnet1 = nullptr;
    QByteArray TelnetHistory;
    TTelnetTextConverter converter_;
    TTelnetLineSplitter splitter_;

    QLabel* Label1 = nullptr;
    QFrame* Panel1 = nullptr;
    QLineEdit* LabeledEdit1 = nullptr;
    QLabel* Label2 = nullptr;
    QSpinBox* SpinEdit1 = nullptr;
    QPushButton* Button2 = nullptr;
    QPushButton* Button1 = nullptr;
    QAction* actdisclose = nullptr;
    QGroupBox* GrSelTelnetCharset = nullptr;
    QComboBox* SelTelnetCharSet = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QStatusBar* StatusBar1 = nullptr;
};

}  // namespace zelk
