/*
 * Builds a dialog that creates or edits one virtual port mapping, with one page for TCP and one
 * for UDP. The caller fills the lists from the settings with FillVSPLists, picks the page and its
 * texts with SetRunMode, then sets new or edit with SetfrmMode and loads an existing mapping with
 * ShowVSPInfo. That order matters: filling clears the boxes that the later steps select from, and
 * showing needs the run mode. From then on runMode_ decides which page's fields are read. Each
 * change of a combo or spin box runs Validate, which puts the reason for a refusal under the
 * field, and ReadVSPInfo applies the same address and port checks before it hands out a mapping.
 */
#include "ui/vspinfow.h"

#include "core/error.h"
#include "core/msgtext.h"
#include "core/netinfo.h"
#include "core/portname.h"
#include "core/settings.h"
#include "core/strutils.h"
#include "core/sysports.h"
#include "lang/translateform.h"
#include "mapping/basebuildintf.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

namespace zelk {

namespace {

// The settings section that holds the remembered starting values; kDefIP stands in when no address
// can be read from it.
const QString kSecDefValue = QStringLiteral("defvalue");
const QString kDefIP = QStringLiteral("192.168.192.100");
const QString kBroadcast = QStringLiteral("255.255.255.255");
const QString kAnyAddress = QStringLiteral("0.0.0.0");

QLabel* MakeLabel(QWidget* parent, const char* name, const char* caption, QWidget* buddy) {
    auto* l = new QLabel(QString::fromUtf8(caption), parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setBuddy(buddy);
    return l;
}

QComboBox* MakeCombo(QWidget* parent, const char* name, bool editable) {
    auto* c = new QComboBox(parent);
    c->setObjectName(QString::fromLatin1(name));
    c->setEditable(editable);
    if (editable) {
        // Enter in an editable box must not add the typed text to the list. The completer exists
        // only once the box is editable, so its setting belongs inside this branch.
        c->setInsertPolicy(QComboBox::NoInsert);
        // Port names are file names: "ttyv0" typed must not become the listed "ttyV0".
        c->completer()->setCaseSensitivity(Qt::CaseSensitive);
    }
    return c;
}

// A port field takes every number up to `hi` as typed: a number below the field's own lowest
// one is shown as refused, where the spin box would have put back the previous value unseen.
QSpinBox* MakeSpin(QWidget* parent, const char* name, int hi, int value) {
    auto* s = new QSpinBox(parent);
    s->setObjectName(QString::fromLatin1(name));
    s->setRange(0, hi);
    s->setValue(value);
    return s;
}

// The entries of a list section: the part after "=", or the whole line without one.
QStringList SectionEntries(IniStore* store, const QString& section) {
    // The key is dropped at the first "=", so "1=Client" and a bare "Client" both give "Client",
    // and "a=b=c" gives "b=c". Entries that are empty after trimming are skipped. A null store
    // gives an empty list, which FillVSPLists answers with its own modes.
    QStringList out;
    if (!store) return out;
    for (const QString& line : store->SectionLines(section)) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        const QString entry = (eq < 0 ? line : line.mid(eq + 1)).trimmed();
        if (!entry.isEmpty()) out << entry;
    }
    return out;
}

// The text of a list-only box is one of its entries: nothing is selected for any other text.
void SetComboText(QComboBox* combo, const QString& text) {
    if (combo->isEditable()) combo->setEditText(text);
    else combo->setCurrentIndex(combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive));
}

// Used for the mode boxes, which are list-only: a text that is not listed, in that exact case,
// gives index -1 and leaves the box without a selection.
void SelectText(QComboBox* combo, const QString& text) {
    combo->setCurrentIndex(combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive));
}

}  // namespace

TVSPInfow::TVSPInfow(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("VSPInfow"));
    setWindowTitle(QStringLiteral("虚拟串口信息"));

    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    PageControl1->addTab(MakeTCPPage(), QStringLiteral("TCP/IP模式虚拟串口参数"));
    PageControl1->addTab(MakeUDPPage(), QStringLiteral("UDP模式虚拟串口参数"));

    lb_msg = new QLabel(this);
    lb_msg->setObjectName(QStringLiteral("lb_msg"));
    lb_msg->setAlignment(Qt::AlignCenter);
    lb_msg->setWordWrap(true);
    QPalette pal = lb_msg->palette();
    pal.setColor(QPalette::WindowText, Qt::blue);
    lb_msg->setPalette(pal);

    BitBtn1 = new QPushButton(QStringLiteral("确定"), this);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    BitBtn1->setDefault(true);
    BitBtn2 = new QPushButton(QStringLiteral("放弃"), this);
    BitBtn2->setObjectName(QStringLiteral("BitBtn2"));
    connect(BitBtn1, &QPushButton::clicked, this, &QDialog::accept);
    connect(BitBtn2, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(BitBtn1);
    buttons->addWidget(BitBtn2);
    buttons->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(PageControl1, 1);
    layout->addWidget(lb_msg);
    layout->addLayout(buttons);
    resize(461, 328);
    // Needs both pages and both buttons to exist, since it links them through the member pointers.
    ArrangeTabOrder();

    // Translation and the starting values come before the connections, so building the dialog does
    // not trigger Validate. A combo or spin box added after these loops would not be validated
    // when it changes.
    TranslateForm(this);
    for (QComboBox* c : findChildren<QComboBox*>())
        connect(c, &QComboBox::currentTextChanged, this, &TVSPInfow::Validate);
    for (QSpinBox* s : findChildren<QSpinBox*>())
        connect(s, &QSpinBox::valueChanged, this, &TVSPInfow::Validate);
}

QWidget* TVSPInfow::MakeTCPPage() {
    TabSheet1 = new QWidget;
    TabSheet1->setObjectName(QStringLiteral("TabSheet1"));
    UISerialName_TCP = MakeCombo(TabSheet1, "UISerialName_TCP", true);
    UIMapIP_TCP = MakeCombo(TabSheet1, "UIMapIP_TCP", true);
    UIPort_TCP = MakeSpin(TabSheet1, "UIPort_TCP", 99999, 6000);
    UIMapMode_TCP = MakeCombo(TabSheet1, "UIMapMode_TCP", false);
    // The mode is shown but not chosen here: SetRunMode and ShowVSPInfo select it, and runMode_ is
    // what gets stored.
    UIMapMode_TCP->setEnabled(false);
    UI_Note = new QLineEdit(TabSheet1);
    UI_Note->setObjectName(QStringLiteral("UI_Note"));
    auto* noteLabel = new QLabel(QStringLiteral("备注："), TabSheet1);
    noteLabel->setBuddy(UI_Note);
    auto* boot = new QCheckBox(QStringLiteral("启动软件时激活此串口"), TabSheet1);
    boot->setObjectName(QStringLiteral("UIBootActive"));
    boot->setChecked(true);
    boot->setVisible(false);

    lb_iptype = MakeLabel(TabSheet1, "lb_iptype", "IP地址类型：", UIMapIP_TCP);
    lb_showporttype = MakeLabel(TabSheet1, "lb_showporttype", "端口类型：", UIPort_TCP);
    lb_showporttype->setWordWrap(true);
    auto* grid = new QGridLayout(TabSheet1);
    int row = 0;
    // A field with a reason takes two rows, its label and field and then the reason below it in
    // column 1. Here the port name uses rows 0 and 1, the address 2 and 3, the port 4 and 5, the
    // mode 6 and the note 7. That leaves row at 8, the empty row that takes the spare height.
    auto add = [&](QLabel* label, QWidget* field, bool reason) {
        grid->addWidget(label, row, 0);
        grid->addWidget(field, row++, 1);
        if (reason) grid->addWidget(AddReason(field), row++, 1);
    };
    add(MakeLabel(TabSheet1, "Label1", "串口：", UISerialName_TCP), UISerialName_TCP, true);
    add(lb_iptype, UIMapIP_TCP, true);
    add(lb_showporttype, UIPort_TCP, true);
    add(MakeLabel(TabSheet1, "Label2", "映射模式：", UIMapMode_TCP), UIMapMode_TCP, false);
    add(noteLabel, UI_Note, false);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(row, 1);
    return TabSheet1;
}

QWidget* TVSPInfow::MakeUDPPage() {
    TabSheet2 = new QWidget;
    TabSheet2->setObjectName(QStringLiteral("TabSheet2"));
    UISerialName_UDP = MakeCombo(TabSheet2, "UISerialName_UDP", true);
    UIRecAddr_UDP = MakeCombo(TabSheet2, "UIRecAddr_UDP", true);
    UIRecPort_UDP = MakeSpin(TabSheet2, "UIRecPort_UDP", 99999, 7102);
    UISendAddr_UDP = MakeCombo(TabSheet2, "UISendAddr_UDP", true);
    UISendPort_UDP = MakeSpin(TabSheet2, "UISendPort_UDP", 99999, 7101);
    UIMapMode_UDP = MakeCombo(TabSheet2, "UIMapMode_UDP", false);
    UIMapMode_UDP->setEnabled(false);

    auto* grid = new QGridLayout(TabSheet2);
    int row = 0;
    // Same row counting as on the TCP page: five fields with reasons fill rows 0 to 9 and the mode
    // takes row 10, so row 11 stretches.
    auto add = [&](const char* name, const char* caption, QWidget* field, bool reason) {
        grid->addWidget(MakeLabel(TabSheet2, name, caption, field), row, 0);
        grid->addWidget(field, row++, 1);
        if (reason) grid->addWidget(AddReason(field), row++, 1);
    };
    add("Label3", "串口：", UISerialName_UDP, true);
    add("UI_UDPRecAddr", "UDP接收地址：", UIRecAddr_UDP, true);
    add("Label5", "UDP接收端口：", UIRecPort_UDP, true);
    add("Label7", "UDP发送地址：", UISendAddr_UDP, true);
    add("Label6", "UDP发送端口：", UISendPort_UDP, true);
    add("Label4", "映射模式：", UIMapMode_UDP, false);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(row, 1);
    return TabSheet2;
}

// A small label under a field; it has no object name, so the translation leaves it alone.
QLabel* TVSPInfow::AddReason(QWidget* field) {
    auto* l = new QLabel(field->parentWidget());
    QFont f = l->font();
    // pointSizeF() is -1 for a font whose size is set in pixels, and scaling that would give an
    // invalid size, so 8 points are used then. A 10 point font becomes 8.5.
    f.setPointSizeF(f.pointSizeF() > 0 ? f.pointSizeF() * 0.85 : 8);
    l->setFont(f);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, Qt::darkRed);
    l->setPalette(pal);
    l->setWordWrap(true);
    l->setVisible(false);
    // ReasonLabel finds the label through this pair; a field without one, such as the mode box,
    // gets nullptr and Validate skips it. The label starts hidden and shows only while it has a
    // text.
    reasons_.append({field, l});
    return l;
}

QLabel* TVSPInfow::ReasonLabel(QWidget* field) const {
    for (const auto& [f, l] : reasons_)
        if (f == field) return l;
    return nullptr;
}

// Qt's setTabOrder places the second widget right after the first, so the pairs have to be linked
// in walking order. Each page's chain starts at the tab widget and ends at BitBtn1; the fields of
// the hidden page are passed over when tabbing.
void TVSPInfow::ArrangeTabOrder() {
    const QList<QWidget*> tcp = {UISerialName_TCP, UIMapIP_TCP, UIPort_TCP, UIMapMode_TCP, UI_Note};
    const QList<QWidget*> udp = {UISerialName_UDP, UIRecAddr_UDP, UIRecPort_UDP, UISendAddr_UDP, UISendPort_UDP,
                                 UIMapMode_UDP};
    for (const QList<QWidget*>& page : {tcp, udp}) {
        QWidget* prev = PageControl1;
        for (QWidget* w : page) {
            setTabOrder(prev, w);
            prev = w;
        }
        setTabOrder(prev, BitBtn1);
    }
    setTabOrder(BitBtn1, BitBtn2);
}

// Returns the stored number, or def when reading throws. The catch sets value again because the
// failed call may already have changed it.
int32_t TVSPInfow::ReadDefault(const QString& key, int32_t def) {
    int32_t value = def;
    try {
        IniReadInteger(config_, kSecDefValue, key, true, def, value);
    } catch (const ZelkError&) {
        value = def;  // the default stands when it cannot be written back
    }
    return value;
}

void TVSPInfow::FillVSPLists() {
    QStringList modes = SectionEntries(config_, QStringLiteral("MapMode"));
    // A settings file without the shipped list still maps: the three modes are the list.
    if (modes.isEmpty()) modes = {QStringLiteral("Client"), QStringLiteral("Server"), QStringLiteral("UDP_BC")};
    for (QComboBox* c : {UIMapMode_TCP, UIMapMode_UDP}) {
        c->clear();
        c->addItems(modes);
        c->setCurrentIndex(modes.isEmpty() ? -1 : 0);
    }

    // A few ttyV names nobody uses, offered first: Linux users expect them beside COMn.
    const QStringList listed = SectionEntries(config_, QStringLiteral("SerialList"));
    // Collects every name that must not be offered as free: the system's ports, the keys of the
    // stored mappings and the shipped list. Names are case-folded, so "COM1" and "com1" count as
    // one. The shipped names are included because they are appended below and would otherwise
    // appear twice.
    QStringList system;
    GetSystemComPorts(system);
    QSet<QString> taken;
    for (const QString& n : system) taken.insert(n.toCaseFolded());
    if (config_) {
        QString key, value;
        for (const QString& line : config_->SectionLines(QStringLiteral("VSP")))
            if (SplitNameValue(line, key, value, QLatin1Char('=')) && !key.isEmpty()) taken.insert(key.toCaseFolded());
    }
    for (const QString& n : listed) taken.insert(n.toCaseFolded());
    QStringList names;
    // Takes the lowest free numbers until kFreeNames are found: with ttyV0 already mapped the
    // first offer is ttyV1. The bound of 65536 ends the search if nearly every name is taken.
    // ownPort is optional and is asked only when set.
    for (int i = 0; names.size() < kFreeNames && i < 65536; ++i) {
        const QString candidate = QStringLiteral("ttyV%1").arg(i);
        if (!taken.contains(candidate.toCaseFolded()) && !(ownPort && ownPort(candidate))) names << candidate;
    }
    names << listed;
    for (QComboBox* c : {UISerialName_TCP, UISerialName_UDP}) {
        c->clear();
        c->addItems(names);
        c->setCurrentIndex(names.isEmpty() ? -1 : 0);
    }

    QString ip = kDefIP;
    try {
        IniReadString(config_, kSecDefValue, QStringLiteral("New_DefIP"), true, kDefIP, ip);
    } catch (const ZelkError&) {
        ip = kDefIP;
    }
    // While the box is editable any address can be put in. After SetRunMode(rm_slave) it is
    // list-only and an address that is not local would select nothing, which is one reason to fill
    // the lists before setting the mode.
    SetComboText(UIMapIP_TCP, ip);
    // Replaces the 6000 the spin box was created with.
    UIPort_TCP->setValue(ReadDefault(QStringLiteral("New_DefPort"), 6020));
    Validate();
}

void TVSPInfow::SetRunMode(TRunMode mode) {
    // Set before the fields are touched: clearing and filling the boxes below emits change
    // signals, and the Validate runs they cause must already judge by the new mode. The call at
    // the end settles what those runs saw half filled.
    runMode_ = mode;
    const bool udp = mode == rm_udpb;
    switch (mode) {
    case rm_master: {
        lb_iptype->setText(GetMsgText(QStringLiteral("msg_inputserverip")));
        // clear() also empties the edit text, so the address is kept aside and put back.
        const QString text = UIMapIP_TCP->currentText();
        UIMapIP_TCP->clear();
        UIMapIP_TCP->setEditable(true);
        UIMapIP_TCP->setInsertPolicy(QComboBox::NoInsert);
        UIMapIP_TCP->setEditText(text);
        lb_showporttype->setText(GetMsgText(QStringLiteral("msg_inputserverport")));
        lb_msg->setVisible(false);
        UIMapMode_TCP->setCurrentIndex(UIMapMode_TCP->count() ? 0 : -1);
        break;
    }
    case rm_slave: {
        lb_iptype->setText(GetMsgText(QStringLiteral("msg_inputlistip")));
        QStringList local;
        GetLocalIPList(&local);
        // The any-address goes first exactly once, even if the local list already has it, and
        // index 0 below makes it the preselected listening address.
        local.removeAll(kAnyAddress);
        local.prepend(kAnyAddress);
        UIMapIP_TCP->clear();
        // A server can only listen on an address of this machine, so the box becomes list-only.
        UIMapIP_TCP->setEditable(false);
        UIMapIP_TCP->addItems(local);
        UIMapIP_TCP->setCurrentIndex(0);
        const QString note = GetMsgText(QStringLiteral("msg_inputlistipnote"));
        lb_showporttype->setText(note);
        // The label's mnemonic ("p&ort", "(&O)") is no part of the hint.
        static const QRegularExpression mnemonic(QStringLiteral("\\(&\\w\\)|&"));
        UIMapIP_TCP->setToolTip(QString(note).remove(mnemonic));
        lb_msg->setText(GetMsgText(QStringLiteral("msg_willstopserver")));
        lb_msg->setVisible(true);
        // Matches the MapMode entries exactly, so the settings must spell the mode this way;
        // otherwise nothing is selected and the empty text goes to TextToRunMode in ReadVSPInfo.
        SelectText(UIMapMode_TCP, QStringLiteral("Server"));
        break;
    }
    case rm_udpb: {
        QStringList local;
        GetLocalIPList(&local);
        UIRecAddr_UDP->clear();
        UIRecAddr_UDP->addItems(local);
        UIRecAddr_UDP->setToolTip(GetMsgText(QStringLiteral("msg_inputudpaddr")));
        lb_msg->setText(GetMsgText(QStringLiteral("msg_willstopserver")));
        lb_msg->setVisible(true);
        SelectText(UIMapMode_UDP, QStringLiteral("UDP_BC"));
        UIRecPort_UDP->setValue(ReadDefault(QStringLiteral("UDP_BC_DefRecPort"), 7102));
        UISendPort_UDP->setValue(ReadDefault(QStringLiteral("UDP_BC_SendPort"), 7101));
        UISendAddr_UDP->clear();
        UISendAddr_UDP->addItem(kBroadcast);
        UISendAddr_UDP->setCurrentIndex(0);
        break;
    }
    default: break;
    }
    // Only the page of the run mode stays visible. Modes without a case above get the TCP page.
    PageControl1->setTabVisible(0, !udp);
    PageControl1->setTabVisible(1, udp);
    PageControl1->setCurrentIndex(udp ? 1 : 0);
    // The one tab left names the page; Tab goes from field to field, not to it.
    PageControl1->tabBar()->setFocusPolicy(Qt::NoFocus);
    Validate();
}

void TVSPInfow::SetfrmMode(TfrmMode mode) {
    frmMode_ = mode;
    if (mode == fm_new) {
        UISerialName_TCP->setEnabled(true);
        // Only a new mapping drops the names in use; when editing, the mapping's own name is among
        // the system's ports while its port exists and has to stay selectable.
        RemoveUsedSerialNames();
    } else {
        UISerialName_TCP->setEnabled(false);
    }
    Validate();
}

void TVSPInfow::RemoveUsedSerialNames() {
    QStringList system;
    GetSystemComPorts(system);
    for (QComboBox* c : {UISerialName_TCP, UISerialName_UDP}) {
        // Runs from the end because removing an entry shifts the ones after it. Case is ignored,
        // as in FillVSPLists.
        for (int i = c->count() - 1; i >= 0; --i)
            if (system.contains(c->itemText(i), Qt::CaseInsensitive)) c->removeItem(i);
        if (c->currentIndex() < 0 && c->count()) c->setCurrentIndex(0);
    }
}

// These getters follow runMode_, and every mode but UDP, including none, reads the TCP page.
// SerialName is trimmed, so blanks around a typed name do not count.
QComboBox* TVSPInfow::NameList() const { return runMode_ == rm_udpb ? UISerialName_UDP : UISerialName_TCP; }
QComboBox* TVSPInfow::ModeList() const { return runMode_ == rm_udpb ? UIMapMode_UDP : UIMapMode_TCP; }
QString TVSPInfow::SerialName() const { return NameList()->currentText().trimmed(); }

QString TVSPInfow::AddressProblem(const QString& address, int port, TRunMode mode) const {
    if (address.trimmed().isEmpty()) return GetMsgText(QStringLiteral("msg_vspinfo_noaddr"));
    QString checked;
    int checkedPort = 0;
    // A refused port has its own reason beside its field; the address is judged by itself.
    const int probe = PortProblem(port, mode).isEmpty() ? port : 1000;
    if (TBaseBuildIntfClass::CheckEndpoint(address + QLatin1Char(':') + QString::number(probe), mode, checked,
                                           checkedPort))
        return {};
    const char* key = mode == rm_master ? "fmt_vspinfo_badhost"
                      : mode == rm_slave ? "fmt_vspinfo_badlisten"
                                         : "fmt_vspinfo_badudp";
    return MsgFmt(key, {address.trimmed()});
}

QString TVSPInfow::PortProblem(int port, TRunMode mode) const {
    // UDP ports start at 1000 and the others at 1. Only the lower limit is judged here, so 999 is
    // refused for UDP but accepted for a client.
    const int lowest = mode == rm_udpb ? 1000 : 1;
    return port < lowest ? MsgFmt("fmt_vspinfo_badport", {QString::number(lowest)}) : QString();
}

// Returns the first reason that applies, or an empty string, so the order counts. The form of the
// name is checked before it becomes part of a path. An edited mapping's unchanged name is accepted
// before the ownPort and system checks, which would report it as in use by itself.
QString TVSPInfow::NameProblem(const QString& name) const {
    if (name.isEmpty()) return GetMsgText(QStringLiteral("msg_vspinfo_noname"));
    if (!IsPlainPortName(name)) return MsgFmt("fmt_vspinfo_badname", {name});
    if (frmMode_ == fm_edit && name == old_.SerialName) return {};
    if (ownPort && ownPort(name)) return MsgFmt("msg_serialused", {name});
    if (IsSystemComPort(name)) return MsgFmt("fmt_vspinfo_foreignport", {name});
    // A file, folder or device of that name in the port folder is never replaced: the port
    // could not be made. (Links may be ours from an earlier run; those are replaced.)
    const QFileInfo existing(VSPDirPath() + QLatin1Char('/') + name);
    // exists() follows links and is false for a broken one, so a link passes here whether or not
    // its target is still there.
    if (existing.exists() && !existing.isSymLink()) return MsgFmt("fmt_vspinfo_foreignport", {name});
    return {};
}

// Only shows reasons; it neither blocks the OK button nor changes a field, so it cannot set itself
// off again through the change signals. Before SetRunMode there is no page to judge, so it returns
// at once.
void TVSPInfow::Validate() {
    if (runMode_ == rm_none) return;
    auto show = [this](QWidget* field, const QString& why) {
        if (QLabel* l = ReasonLabel(field)) {
            l->setText(why);
            l->setVisible(!why.isEmpty());
        }
    };
    if (runMode_ == rm_udpb) {
        show(UISerialName_UDP, NameProblem(SerialName()));
        show(UIRecAddr_UDP, AddressProblem(UIRecAddr_UDP->currentText(), UIRecPort_UDP->value(), rm_udpb));
        show(UIRecPort_UDP, PortProblem(UIRecPort_UDP->value(), rm_udpb));
        show(UISendAddr_UDP, AddressProblem(UISendAddr_UDP->currentText(), UISendPort_UDP->value(), rm_udpb));
        show(UISendPort_UDP, PortProblem(UISendPort_UDP->value(), rm_udpb));
    } else {
        show(UISerialName_TCP, NameProblem(SerialName()));
        show(UIMapIP_TCP, AddressProblem(UIMapIP_TCP->currentText(), UIPort_TCP->value(), runMode_));
        show(UIPort_TCP, PortProblem(UIPort_TCP->value(), runMode_));
    }
}

bool TVSPInfow::ReadVSPInfo(TVSPInfo& Info) {
    // Reset first, so nothing of an earlier mapping remains. On false the caller must not use
    // Info: it may already hold the note or one of the endpoints.
    ResetVSPInfo(Info);
    // The note field sits on the TCP page but is read in every mode. ShowVSPInfo fills it in every
    // mode too, so a UDP mapping keeps its note through an edit.
    Info.Note = UI_Note->text();
    // Applies the checks behind the shown reasons, then runs CheckEndpoint again with the real
    // port, because AddressProblem may have tested with 1000. The address comes from
    // CheckEndpoint, not straight from the box, and the port is set only on success.
    auto endpoint = [this](QComboBox* box, QSpinBox* spin, QString& address, int32_t& port) {
        int p = 0;
        const QString text = box->currentText();
        if (!AddressProblem(text, spin->value(), runMode_).isEmpty() ||
            !PortProblem(spin->value(), runMode_).isEmpty() ||
            !TBaseBuildIntfClass::CheckEndpoint(text + QLatin1Char(':') + QString::number(spin->value()), runMode_,
                                                address, p))
            return false;
        port = p;
        return true;
    };
    switch (runMode_) {
    case rm_master:
    case rm_slave:
        if (!endpoint(UIMapIP_TCP, UIPort_TCP, Info.IPAddr, Info.Port)) return false;
        Info.SerialName = UISerialName_TCP->currentText().trimmed();
        break;
    case rm_udpb:
        // Both endpoints have to pass; the sending one is not looked at when the receiving one
        // fails.
        if (!endpoint(UIRecAddr_UDP, UIRecPort_UDP, Info.IPAddr, Info.Port) ||
            !endpoint(UISendAddr_UDP, UISendPort_UDP, Info.SendAddr, Info.SendPort))
            return false;
        Info.SerialName = UISerialName_UDP->currentText().trimmed();
        break;
    default: return false;
    }
    // The selected text only has to name a mode that TextToRunMode knows. The parsed value is not
    // used further, as the mapping takes runMode_.
    TRunMode listed = rm_none;
    if (!TextToRunMode(ModeList()->currentText(), listed)) return false;
    Info.BootActive = true;
    Info.MapMode = runMode_;
    return true;
}

bool TVSPInfow::ShowVSPInfo(const TVSPInfo& Info) {
    QString modeName;
    // Refuses an incomplete mapping, or a run mode without a name, before any field is changed.
    if (!VSPInfoComplete(Info) || !RunModeToText(runMode_, modeName)) return false;
    QComboBox* names = NameList();
    int i = names->findText(Info.SerialName, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (i < 0) {
        // Names need not come from the list (ttyV names, typed ones): the mapping's own joins it.
        names->insertItem(0, Info.SerialName);
        i = 0;
    }
    names->setCurrentIndex(i);
    if (runMode_ == rm_udpb) {
        // The text is set first so that an address this machine no longer has still shows. If it
        // is listed, the matching entry is selected as well, so that list and text agree.
        UIRecAddr_UDP->setEditText(Info.IPAddr);
        const int rec = UIRecAddr_UDP->findText(Info.IPAddr, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (rec >= 0) UIRecAddr_UDP->setCurrentIndex(rec);
        UIRecPort_UDP->setValue(Info.Port);
        UISendAddr_UDP->setEditText(Info.SendAddr);
        UISendPort_UDP->setValue(Info.SendPort);
        SelectText(UIMapMode_UDP, modeName);
    } else {
        UIPort_TCP->setValue(Info.Port);
        // For a server the box is list-only: a stored address that is no longer local leaves it
        // empty, Validate then asks for an address, and IPorPortChanged reports a change.
        SetComboText(UIMapIP_TCP, Info.IPAddr);
        SelectText(UIMapMode_TCP, modeName);
    }
    UI_Note->setText(Info.Note);
    // Has to come before Validate: in edit mode NameProblem accepts the mapping's own name by
    // comparing it with old_. IPorPortChanged and SerialNameChanged measure against the same copy.
    old_ = Info;
    Validate();
    return true;
}

// Compares the fields as they stand with what ShowVSPInfo loaded. For UDP that is the receiving
// address and port; the sending side is not part of the answer.
bool TVSPInfow::IPorPortChanged() const {
    if (runMode_ == rm_udpb)
        return UIRecAddr_UDP->currentText() != old_.IPAddr || UIRecPort_UDP->value() != old_.Port;
    return UIMapIP_TCP->currentText() != old_.IPAddr || UIPort_TCP->value() != old_.Port;
}

// The comparison is case-sensitive, so changing "ttyv0" to "ttyV0" counts as a new name.
bool TVSPInfow::SerialNameChanged() const { return SerialName() != old_.SerialName; }

// Both accept() and reject() end in done(), so overriding it covers OK, cancel and Escape in one
// place. The fields are saved before the base class closes the dialog and reports the result.
void TVSPInfow::done(int r) {
    // The next new client mapping starts from what was entered last, OK or not.
    IniWriteString(config_, kSecDefValue, QStringLiteral("New_DefIP"), UIMapIP_TCP->currentText());
    try {
        IniWriteInteger(config_, kSecDefValue, QStringLiteral("New_DefPort"), UIPort_TCP->value());
    } catch (const ZelkError&) {
        // not reported: the defaults are a convenience
    }
    QDialog::done(r);
}

}  // namespace zelk
