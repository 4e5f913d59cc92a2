/*
 * Shows a device's console in a dialog and sends what is typed there. Received bytes go into a raw
 * history, then through the converter (bytes to characters) and the splitter (characters to lines)
 * into the view; both keep state between pieces, so they must see the pieces in order and start
 * afresh when the connection or the conversion changes. Typed keys are caught by an event filter
 * on the view and sent at once, and nothing is drawn for them until the device echoes it. Failures
 * to open or send become lines of the view, while an end reported by the client goes to the status
 * bar.
 */
#include "telnet/telnetw.h"

#include "core/msgtext.h"
#include "core/settings.h"
#include "lang/translateform.h"
#include "telnet/inputpwdw.h"
#include "telnet/telnetclient.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QStatusBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>
#include <limits>

namespace zelk {

namespace {

// The list's entries in the order of the conversions they select.
const char* const kConversionKeys[] = {"cfg_TelnetCHPRC", "cfg_TelnetCHROC", "cfg_Unicodetobg", "cfg_Unicodetobig5",
                                       "cfg_Unicodetocust"};

// An LF that stays in its line: a line break inside the paragraph, so the view's lines stay
// the terminal's lines.
QString InLine(QString text) { return text.replace(QLatin1Char('\n'), QChar(QChar::LineSeparator)); }

}  // namespace

Ttelnetw::Ttelnetw(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("telnetw"));
    setWindowTitle(QStringLiteral("Telnet管理"));
    setWindowFlag(Qt::WindowMaximizeButtonHint, true);

    Label1 = new QLabel(QStringLiteral("Telnet"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    QFont headFont = Label1->font();
    headFont.setPointSize(20);
    headFont.setBold(true);
    Label1->setFont(headFont);
    QPalette pal = Label1->palette();
    pal.setColor(QPalette::WindowText, Qt::blue);
    Label1->setPalette(pal);

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameShape(QFrame::StyledPanel);
    LabeledEdit1 = new QLineEdit(Panel1);
    LabeledEdit1->setObjectName(QStringLiteral("LabeledEdit1"));
    LabeledEdit1->setMinimumWidth(LabeledEdit1->fontMetrics().horizontalAdvance(QStringLiteral("255.255.255.255__")));
    auto* addressLabel = new QLabel(QStringLiteral("主机地址："), Panel1);
    addressLabel->setBuddy(LabeledEdit1);
    SpinEdit1 = new QSpinBox(Panel1);
    SpinEdit1->setObjectName(QStringLiteral("SpinEdit1"));
    // The full int range keeps setValue from altering a port: with the spin box's default range of
    // 0 to 99, a port of 8023 would become 99.
    SpinEdit1->setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    SpinEdit1->setValue(23);
    Label2 = new QLabel(QStringLiteral("主机端口："), Panel1);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setBuddy(SpinEdit1);
    Button2 = new QPushButton(QStringLiteral("重新连接"), Panel1);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button1 = new QPushButton(Panel1);
    Button1->setObjectName(QStringLiteral("Button1"));
    // Push buttons in a dialog are auto-default, so without this Enter in the address field would
    // press one of them.
    for (QPushButton* b : {Button1, Button2}) b->setAutoDefault(false);
    actdisclose = new QAction(QStringLiteral("关闭退出"), this);
    actdisclose->setObjectName(QStringLiteral("actdisclose"));

    GrSelTelnetCharset = new QGroupBox(QStringLiteral("Telnet文字内码"), Panel1);
    GrSelTelnetCharset->setObjectName(QStringLiteral("GrSelTelnetCharset"));
    SelTelnetCharSet = new QComboBox(GrSelTelnetCharset);
    SelTelnetCharSet->setObjectName(QStringLiteral("SelTelnetCharSet"));
    auto* groupLayout = new QVBoxLayout(GrSelTelnetCharset);
    groupLayout->addWidget(SelTelnetCharSet);

    auto* panelLayout = new QHBoxLayout(Panel1);
    panelLayout->addWidget(addressLabel);
    panelLayout->addWidget(LabeledEdit1, 2);
    panelLayout->addWidget(Label2);
    panelLayout->addWidget(SpinEdit1, 1);
    panelLayout->addWidget(Button2);
    panelLayout->addWidget(Button1);
    panelLayout->addWidget(GrSelTelnetCharset, 2);

    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    QFont memoFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    memoFont.setPixelSize(16);
    Memo1->setFont(memoFont);
    Memo1->setPlainText(QStringLiteral("Memo1"));
    // Keys go to the device, never into the view; arrows and the mouse still move and select.
    Memo1->setReadOnly(true);
    Memo1->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Beyond this count the document drops its oldest lines as new ones are added, which bounds
    // the view's memory on a long session.
    Memo1->setMaximumBlockCount(kMaxViewLines);
    // Sends the view's key presses through eventFilter first. The view is read-only and would not
    // pass typed characters on by itself.
    Memo1->installEventFilter(this);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setSizeGripEnabled(false);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Label1);
    layout->addWidget(Panel1);
    layout->addWidget(Memo1, 1);
    layout->addWidget(StatusBar1);
    resize(820, 560);

    IdTelnet1 = new TTelnetClient(this);
    IdTelnet1->SetConnectTimeout(kConnectTimeoutMs);
    connect(IdTelnet1, &TTelnetClient::Received, this, &Ttelnetw::IdTelnet1DataAvailable);
    connect(IdTelnet1, &TTelnetClient::Ended, this, [this](const QString& why) { StatusBar1->showMessage(why); });

    BindButtonToAction(Button1, actdisclose);
    TranslateForm(this);
    connect(actdisclose, &QAction::triggered, this, &Ttelnetw::actdiscloseExecute);
    connect(Button2, &QPushButton::clicked, this, &Ttelnetw::Button2Click);

    SelTelnetCharSet->clear();
    for (const char* key : kConversionKeys) SelTelnetCharSet->addItem(MsgFmt(key));
    SelTelnetCharSet->setCurrentIndex(0);
    // Connected only after the list is filled and its first entry chosen, so that neither step
    // sets off a replay of the history.
    connect(SelTelnetCharSet, &QComboBox::currentIndexChanged, this, &Ttelnetw::SelTelnetCharSetChange);
}

Ttelnetw::~Ttelnetw() = default;

QString Ttelnetw::StatusText() const { return StatusBar1->currentMessage(); }

QString Ttelnetw::TelnetServerIp() const { return LabeledEdit1->text(); }
void Ttelnetw::SetTelnetServerIp(const QString& ip) { LabeledEdit1->setText(ip); }
int Ttelnetw::TelnetServerPort() const { return SpinEdit1->value(); }
void Ttelnetw::SetTelnetServerPort(int port) { SpinEdit1->setValue(port); }
bool Ttelnetw::IsConnected() const { return IdTelnet1->IsOpen(); }

// currentIndex is -1 while nothing is selected; that counts as conversion 0.
int Ttelnetw::Conversion() const { return std::max(0, SelTelnetCharSet->currentIndex()); }

bool Ttelnetw::OpenTelnet(const QString& address, int port, bool sendLogin) {
    CloseConnection();
    Memo1->clear();
    // A carriage return that ended the last connection's text must not swallow a line feed that
    // opens the new one.
    splitter_.Reset();
    const int number = Conversion();
    converter_ = TTelnetTextConverter(number, number == 5 ? GlobalInt("Customize_Page") : 0);
    StatusBar1->clearMessage();
    // The login key is sent only if Open succeeded. A failure of either step takes the same way
    // out: its reason is shown, and a connection that did open is closed again.
    if (!IdTelnet1->Open(address, port) || (sendLogin && !IdTelnet1->Send("a"))) {
        AppendLine(IdTelnet1->ErrorText());
        CloseConnection();
        // Fields that held nothing take the target, so that Reconnect can try it again once
        // the device is up; a target typed before stays.
        if (TelnetServerIp().isEmpty()) {
            LabeledEdit1->setText(address);
            SpinEdit1->setValue(port);
        }
        return false;
    }
    LabeledEdit1->setText(address);
    SpinEdit1->setValue(port);
    return true;
}

void Ttelnetw::SendDeviceCommand(const QString& command) {
    if (!IsConnected() || command.isEmpty()) return;
    Tinputpwdw dialog(this);
    if (dialog.exec() != QDialog::Accepted) return;
    // The two-argument form of arg fills both places in one pass, so a "%2" inside the password
    // stays as typed. Password "pw" and command "r" give a, p, w, LF, r, LF, x: seven sends.
    const QString sequence = QStringLiteral("a%1\n%2\nx").arg(dialog.Password(), command);
    for (const QChar c : sequence) {
        // The password dialog runs an event loop of its own, so the connection may have ended
        // since the check at the top. Send then fails, and its reason is shown instead of the rest
        // of the sequence being tried.
        if (!IdTelnet1->Send(EncodeTyped(QString(c)))) {
            AppendLine(IdTelnet1->ErrorText());
            return;
        }
    }
}

void Ttelnetw::Button2Click() {
    CloseConnection();
    OpenTelnet(TelnetServerIp(), TelnetServerPort(), true);
}

void Ttelnetw::actdiscloseExecute() {
    CloseConnection();
    close();
}

void Ttelnetw::CloseConnection() {
    if (IdTelnet1->IsOpen()) IdTelnet1->Close();
}

// Accepting or rejecting the dialog comes here without a close event, so both ways out close the
// connection; when closeEvent leads here, the second call finds it closed and does nothing.
void Ttelnetw::done(int r) {
    CloseConnection();
    QDialog::done(r);
}

void Ttelnetw::closeEvent(QCloseEvent* event) {
    CloseConnection();
    QDialog::closeEvent(event);
}

void Ttelnetw::IdTelnet1DataAvailable(const QByteArray& piece) {
    // Tested before the piece is added, and emptied rather than trimmed: 2048 bytes still grow by
    // the next piece, 2049 are dropped first. The history can thus exceed the limit by a whole
    // piece.
    if (TelnetHistory.size() > kHistoryLimit) TelnetHistory.clear();
    TelnetHistory += piece;
    ShowParts(splitter_.Split(converter_.Convert(piece)));
}

void Ttelnetw::ShowParts(const QStringList& parts) {
    // A cursor apart from the view's caret, so text goes in at the end wherever the user has
    // clicked, and a selection is not replaced by it.
    QTextCursor end(Memo1->document());
    end.movePosition(QTextCursor::End);
    end.insertText(InLine(parts.value(0)));
    for (qsizetype i = 1; i < parts.size(); ++i) {
        end.insertBlock();
        // The caret goes to the line just ended, as a terminal leaves it.
        Memo1->moveCursor(QTextCursor::End);
        QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
        // The event carries no text, so eventFilter lets it through to the view as a plain arrow
        // key instead of sending it to the device.
        QCoreApplication::sendEvent(Memo1, &up);
        end.insertText(InLine(parts[i]));
    }
    Memo1->verticalScrollBar()->setValue(Memo1->verticalScrollBar()->maximum());
}

void Ttelnetw::AppendLine(const QString& text) {
    Memo1->appendPlainText(text);
    // The message breaks the run of device text: a carriage return seen before it must not cost
    // the next piece its line feed.
    splitter_.Reset();
}

void Ttelnetw::SelTelnetCharSetChange(int) {
    const int number = Conversion();
    converter_ = TTelnetTextConverter(number, number == 5 ? GlobalInt("Customize_Page") : 0);
    splitter_.Reset();
    // Replays the raw history through the fresh converter and splitter, which are then in the
    // right state for the next piece. Lines that are not in the history, such as error messages,
    // vanish from the view.
    QStringList lines = splitter_.Split(converter_.Convert(TelnetHistory));
    // Line feeds inside a line must be replaced before the join, since setPlainText starts a new
    // paragraph at each one: "a" and LF "b" stay two lines, not three.
    for (QString& line : lines) line = InLine(line);
    Memo1->setPlainText(lines.join(QLatin1Char('\n')));
    Memo1->verticalScrollBar()->setValue(Memo1->verticalScrollBar()->maximum());
}

bool Ttelnetw::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Memo1 && event->type() == QEvent::KeyPress) {
        const QString keys = static_cast<QKeyEvent*>(event)->text();
        // Keys without text, such as the arrows, go on to the view. Those with text stop here even
        // while not connected, so neither the view nor the dialog acts on them.
        if (!keys.isEmpty()) {
            Memo1KeyPress(keys);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void Ttelnetw::Memo1KeyPress(const QString& keys) {
    if (!IsConnected()) return;
    QString out = keys;
    // Enter arrives as CR. It is changed before sending because the session would turn a CR into
    // CR LF, and the device would get two characters for one key.
    out.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    if (!IdTelnet1->Send(EncodeTyped(out))) AppendLine(IdTelnet1->ErrorText());
}

QStringList Ttelnetw::ViewLines() const {
    QStringList lines;
    for (QTextBlock b = Memo1->document()->begin(); b.isValid(); b = b.next())
        lines << b.text().replace(QChar(QChar::LineSeparator), QLatin1Char('\n'));
    return lines;
}

}  // namespace zelk
