/*
 * Builds the options dialog and carries the global settings from the settings file into its
 * widgets and back. ConfigureGlobalSettings drives it: load a record, fill the widgets with
 * SetGlobalSetInfo, run the dialog, read the widgets into a copy with GetGlobalSetInfo and save
 * that copy. Number fields are registered in numbers_ as they are built, and that one list serves
 * both the red marking during typing and the check that holds back OK. List boxes work by
 * position, so the order of their entries must match the values that the two record methods
 * convert.
 */
#include "ui/setconfigw.h"

#include "core/autostart.h"
#include "core/globals.h"
#include "core/msgbox.h"
#include "core/msgtext.h"
#include "lang/translateform.h"
#include "transport/linesync.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QVBoxLayout>

namespace zelk {

namespace {

const QString kSecThreadPriorityList = QStringLiteral("thread_priority_list");

QCheckBox* AddCheck(QWidget* parent, QLayout* layout, const char* name, const QString& caption) {
    auto* c = new QCheckBox(caption, parent);
    c->setObjectName(QString::fromLatin1(name));
    layout->addWidget(c);
    return c;
}

// A page of the tab widget with a column layout.
QWidget* AddPage(QTabWidget* tabs, const char* name, const QString& caption) {
    // Created without a parent, because addTab gives the page to the tab widget. The constructor
    // casts page->layout() to QVBoxLayout, so the layout made here must stay of that type.
    auto* page = new QWidget;
    page->setObjectName(QString::fromLatin1(name));
    new QVBoxLayout(page);
    tabs->addTab(page, caption);
    return page;
}

QGroupBox* AddGroup(QWidget* page, QVBoxLayout* pageLayout, const char* name, const QString& caption) {
    auto* g = new QGroupBox(caption, page);
    g->setObjectName(QString::fromLatin1(name));
    pageLayout->addWidget(g);
    return g;
}

// A form of labelled fields below whatever `w` shows already.
QFormLayout* FormOf(QWidget* w) {
    // A widget can have only one layout. Where a column exists already, as on a page or in a group
    // that starts with a check box, the form is nested below its content; an empty group gets its
    // column here.
    auto* column = qobject_cast<QVBoxLayout*>(w->layout());
    if (!column) column = new QVBoxLayout(w);
    auto* f = new QFormLayout;
    f->setRowWrapPolicy(QFormLayout::WrapLongRows);
    f->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    column->addLayout(f);
    return f;
}

void SetListIndex(QComboBox* list, int32_t index) {
    // A stored value the list has no entry for shows as no selection: index 2 in a list of two
    // entries becomes -1.
    list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
}

// "Label：" -> "Label", to name a field inside a sentence.
QString FieldName(const QLabel* label) {
    QString t = label->text().trimmed();
    while (t.endsWith(QLatin1Char(':')) || t.endsWith(QChar(0xFF1A))) t.chop(1);
    // '&' marks the shortcut letter in a label and has no place in a sentence.
    return t.remove(QLatin1Char('&'));
}

}  // namespace

const QList<int32_t>& Tsetconfigw::SynProtocols() {
    // The positions are those of the UI_SynProt entries. Both record methods translate through
    // this list, so an entry added or moved in one place must be added or moved in the other.
    static const QList<int32_t> protocols = {sp_tcp, sp_udp, sp_comport};
    return protocols;
}

Tsetconfigw::Tsetconfigw(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("setconfigw"));
    setWindowTitle(QStringLiteral("选项"));

    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));

    // Page 1: start and window.
    QWidget* page1 = AddPage(PageControl1, "TabSheet1", QStringLiteral("基本参数"));
    auto* p1 = static_cast<QVBoxLayout*>(page1->layout());
    UIBootWithWindows = AddCheck(page1, p1, "UIBootWithWindows", QStringLiteral("跟随Windows启动"));
    UIBootInitVSP = AddCheck(page1, p1, "UIBootInitVSP", QStringLiteral("启动软件时初始化虚拟串口"));
    UIBootRestVSP = AddCheck(page1, p1, "UIBootRestVSP", QStringLiteral("启动软件时清除系统虚拟串口"));
    UIQuitIgnoreOpenSerial = AddCheck(page1, p1, "UIQuitIgnoreOpenSerial", QStringLiteral("退出时忽略已经打开的串口"));
    UIEnMuster = AddCheck(page1, p1, "UIEnMuster", QStringLiteral("启用设备探测器"));
    QFormLayout* f1 = FormOf(page1);
    // The position of an entry is what ProcessPriorityToIndex and ProcessPriorityFromIndex
    // exchange with the record, so the texts cannot be reordered on their own.
    UIShowPP = AddList(page1, f1, "UIShowPP", "Label1", QStringLiteral("进程优先级："),
                       {QStringLiteral("标准"), QStringLiteral("低于标准"), QStringLiteral("高于标准"),
                        QStringLiteral("高"), QStringLiteral("空闲"), QStringLiteral("实时")});
    // Left empty here; the entries are read from the settings file at the end of the constructor.
    UIShowTP = AddList(page1, f1, "UIShowTP", "Label2", QStringLiteral("线程优先级："), {});
    // Entry i stands for the TIntfMode value i + 1.
    UIBootIntfMode = AddList(page1, f1, "UIBootIntfMode", "Label3", QStringLiteral("软件启动界面模式："),
                             {QStringLiteral("正常"), QStringLiteral("最小化到托盘"), QStringLiteral("隐藏到后台")});
    UI_IntfUpdateinterval = AddNumber(page1, f1, "UI_IntfUpdateinterval", QStringLiteral("数据刷新间隔（秒）："), 0, 60);
    // Takes up the spare height, so the fields stay together at the top of the page.
    p1->addStretch(1);

    // Page 2: network.
    QWidget* page2 = AddPage(PageControl1, "TabSheet2", QStringLiteral("网络参数"));
    auto* p2 = static_cast<QVBoxLayout*>(page2->layout());
    QGroupBox* keepAlive = AddGroup(page2, p2, "GroupBox1", QStringLiteral("KeepALive"));
    // The group gets its column layout here, before FormOf, which then finds it and puts the
    // number fields under the check box.
    UIEnableKeepALive = AddCheck(keepAlive, new QVBoxLayout(keepAlive), "UIEnableKeepALive", QStringLiteral("启用KeepALive"));
    QFormLayout* fka = FormOf(keepAlive);
    // The upper limit of 7200000 ms is two hours.
    UIKeepalivetime = AddNumber(keepAlive, fka, "UIKeepalivetime", QStringLiteral("发包频率（毫秒）："), 1000, 7200000);
    UIKeepaliveinterval =
        AddNumber(keepAlive, fka, "UIKeepaliveinterval", QStringLiteral("响应超时（毫秒）："), 500, 7200000);
    UIKeepCnt = AddGroup(page2, p2, "UIKeepCnt", QStringLiteral("保持连接"));
    QFormLayout* fkc = FormOf(UIKeepCnt);
    UIEnableKeepCnt = AddList(UIKeepCnt, fkc, "UIEnableKeepCnt", "Label4", QStringLiteral("保持连接模式："),
                              {QStringLiteral("打开串口时"), QStringLiteral("打开串口或重新建立连接时")});
    UIReCntinterval = AddNumber(UIKeepCnt, fkc, "UIReCntinterval", QStringLiteral("重试连接间隔（毫秒）："), 1, 60000);
    QGroupBox* other = AddGroup(page2, p2, "GroupBox2", QStringLiteral("其他"));
    QFormLayout* fo = FormOf(other);
    UITCPIPTimeout = AddNumber(other, fo, "UITCPIPTimeout", QStringLiteral("TCP/IP超时（毫秒）："), 1, 60000);
    UI_WhenCloseBufMod = AddList(other, fo, "UI_WhenCloseBufMod", "Label5", QStringLiteral("串口关闭时数据缓冲模式："),
                                 {QStringLiteral("丢弃网络数据"), QStringLiteral("缓冲网络数据")});
    p2->addStretch(1);

    // Page 3: synchronisation and buffering.
    QWidget* page3 = AddPage(PageControl1, "TabSheet3", QStringLiteral("工作参数"));
    auto* p3 = static_cast<QVBoxLayout*>(page3->layout());
    QGroupBox* syn = AddGroup(page3, p3, "GroupBox3", QStringLiteral("端口参数同步"));
    UIEnableSynParam =
        AddCheck(syn, new QVBoxLayout(syn), "UIEnableSynParam", QStringLiteral("启用串口服务器与虚拟串口的参数同步"));
    QFormLayout* fs = FormOf(syn);
    UI_SynProt = AddList(syn, fs, "UI_SynProt", "Label6", QStringLiteral("参数同步协议："),
                         {QStringLiteral("ZELK SYN TCP/IP"), QStringLiteral("ZELK SYN UDP"),
                          QStringLiteral("Telnet COM-PORT-OPTION (RFC 2217)")});
    UICmdPort = AddNumber(syn, fs, "UICmdPort", QStringLiteral("命令端口："), 1, 65535);
    UICmdTmo = AddNumber(syn, fs, "UICmdTmo", QStringLiteral("命令端口连接超时（毫秒）："), 1, 1000000);
    UI_CmdReadTmo = AddNumber(syn, fs, "UI_CmdReadTmo", QStringLiteral("命令端口读超时（毫秒）："), 1, 1000000);
    UI_CmdWaitTmo = AddNumber(syn, fs, "UI_CmdWaitTmo", QStringLiteral("命令执行超时（毫秒）："), 1, 1000000);
    UI_SelSynMode = AddList(syn, fs, "UI_SelSynMode", "Label7", QStringLiteral("串口服务器端口参数同步方式："),
                            {QStringLiteral("打开串口时"), QStringLiteral("打开串口或重新建立连接时")});
    QGroupBox* vsp = AddGroup(page3, p3, "GroupBox4", QStringLiteral("虚拟串口参数"));
    UI_STNBufMode = AddList(vsp, FormOf(vsp), "UI_STNBufMode", "Label8", QStringLiteral("虚拟串口至网络缓冲模式："),
                            {QStringLiteral("流模式"), QStringLiteral("帧缓冲模式")});
    p3->addStretch(1);

    // The reason of an invalid number, under the pages; no name: the translator leaves it.
    reason_ = new QLabel(this);
    reason_->setWordWrap(true);
    // Room for the reason from the start, so the fixed-size dialog never has to grow.
    reason_->setMinimumHeight(2 * reason_->fontMetrics().lineSpacing());
    QPalette pal = reason_->palette();
    pal.setColor(QPalette::WindowText, Qt::red);
    reason_->setPalette(pal);

    BitBtn1 = new QPushButton(QStringLiteral("确定"), this);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    // Enter presses this button, and so runs the same number check as a click.
    BitBtn1->setDefault(true);
    BitBtn2 = new QPushButton(QStringLiteral("放弃"), this);
    BitBtn2->setObjectName(QStringLiteral("BitBtn2"));
    // Goes to this class's accept(), which ends the dialog only when every number is in range.
    connect(BitBtn1, &QPushButton::clicked, this, &Tsetconfigw::accept);
    connect(BitBtn2, &QPushButton::clicked, this, &Tsetconfigw::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(BitBtn1);
    buttons->addWidget(BitBtn2);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(PageControl1, 1);
    layout->addWidget(reason_);
    layout->addLayout(buttons);

    // toggled comes for the user's click and for setChecked alike, but only when the state really
    // changes.
    connect(UIEnableKeepALive, &QCheckBox::toggled, this, &Tsetconfigw::UpdateKeepAliveEnabled);
    connect(UIEnableSynParam, &QCheckBox::toggled, this, &Tsetconfigw::UpdateSynEnabled);
    // Only the user's choice gets the notice, not the filling.
    connect(UIBootIntfMode, &QComboBox::activated, this, [](int index) {
        if (index == 2) ShowInfoMsg(GetMsgText(QStringLiteral("msg_sethidebg")), QStringLiteral("Tsetconfigw"));
    });

    TranslateForm(this);
    // After the translation: the list shows the settings file's own lines.
    QStringList levels;
    // Without lines in this section the list stays empty, and SetGlobalSetInfo then refuses every
    // record.
    IniReadSectionLines(GConfig, kSecThreadPriorityList, levels);
    UIShowTP->clear();
    UIShowTP->addItems(levels);

    // A fixed border at the designed size, larger only when a translation needs it.
    setFixedSize(sizeHint().expandedTo(QSize(330, 420)));
    // Comes after setFixedSize, since rect() must already have the final size for the dialog to be
    // centred.
    if (QScreen* screen = this->screen()) move(screen->availableGeometry().center() - rect().center());
}

QLineEdit* Tsetconfigw::AddNumber(QWidget* page, QFormLayout* form, const char* name, const QString& caption,
                                  int32_t min, int32_t max) {
    auto* edit = new QLineEdit(page);
    edit->setObjectName(QString::fromLatin1(name));
    // The validator only restrains typing. It lets unfinished input stand, such as an empty field
    // or "5" where 500 is the minimum, and setText passes it by. CheckNumbers and
    // FirstInvalidNumber therefore test the range themselves.
    edit->setValidator(new QIntValidator(min, max, edit));
    auto* label = new QLabel(caption, page);
    label->setBuddy(edit);
    form->addRow(label, edit);
    // The order of registration decides which invalid field is reported first, so it should follow
    // the order in which the pages show the fields.
    numbers_.append({edit, label, min, max});
    // CheckNumbers writes to reason_, so no field may be given a text before the constructor has
    // created that label.
    connect(edit, &QLineEdit::textChanged, this, &Tsetconfigw::CheckNumbers);
    return edit;
}

QComboBox* Tsetconfigw::AddList(QWidget* page, QFormLayout* form, const char* name, const char* labelName,
                                const QString& caption, const QStringList& items) {
    auto* list = new QComboBox(page);
    list->setObjectName(QString::fromLatin1(name));
    list->addItems(items);
    auto* label = new QLabel(caption, page);
    label->setObjectName(QString::fromLatin1(labelName));
    label->setBuddy(list);
    form->addRow(label, list);
    return list;
}

// Tells ConfigureGlobalSettings which of its two messages explains a refused record.
bool Tsetconfigw::HasThreadPriorityList() const { return UIShowTP->count() > 0; }

// Both priorities are checked before the first widget is touched, so a refused record leaves the
// dialog as it was. An index must be below the entry count: thread index 3 needs at least four
// lines in the settings file's list.
bool Tsetconfigw::SetGlobalSetInfo(const TGlobalSetInfo& g) {
    if (g.process_priority == ProcessPriority::Unset) return false;
    const int32_t pp = ProcessPriorityToIndex(g.process_priority);
    if (pp >= UIShowPP->count()) return false;
    const int32_t tp = ThreadPriorityToIndex(g.thread_priority);
    if (tp >= UIShowTP->count()) return false;
    UIShowPP->setCurrentIndex(pp);
    UIShowTP->setCurrentIndex(tp);

    UIBootWithWindows->setChecked(g.AutoStartWithWindows);
    UIBootInitVSP->setChecked(g.boot_initvsp);
    UIBootRestVSP->setChecked(g.Start_restvsp);
    UIQuitIgnoreOpenSerial->setChecked(g.Exit_IgnoreOpenVSP);
    UIEnMuster->setChecked(g.endevscan);
    // The modes count from 1 and the list from 0: mode 1 selects entry 0, and a stored 0 becomes
    // -1, no selection.
    SetListIndex(UIBootIntfMode, static_cast<int32_t>(g.Start_FormMode) - 1);
    UI_IntfUpdateinterval->setText(QString::number(g.GUIUpdateInterval / 1000));

    UITCPIPTimeout->setText(QString::number(g.Networktimeout));
    UIEnableKeepALive->setChecked(g.enablekeepalive);
    // Called directly because setChecked sends no signal when the box already has the stored
    // state; the fields would then keep whatever enabled state they had.
    UpdateKeepAliveEnabled();
    UIKeepalivetime->setText(QString::number(g.keepalivetime));
    UIKeepaliveinterval->setText(QString::number(g.keepaliveinterval));
    SetListIndex(UIEnableKeepCnt, g.enKeepConnect);
    UIReCntinterval->setText(QString::number(g.RetryCntinterval));
    // Keeping the connection is the client's business; the other modes still save it.
    const bool client = GRunMode == rm_master;
    UIKeepCnt->setEnabled(client);
    UIEnableKeepCnt->setEnabled(client);
    UIReCntinterval->setEnabled(client);

    SetListIndex(UI_WhenCloseBufMod, g.WhenVSPCloseBufMode);
    UIEnableSynParam->setChecked(g.SynRemoteDev);
    UpdateSynEnabled();
    UICmdPort->setText(QString::number(g.Syn_CmdPort));
    UICmdTmo->setText(QString::number(g.Syn_CmdTimeout));
    UI_CmdReadTmo->setText(QString::number(g.Syn_CmdReadTimeout));
    UI_CmdWaitTmo->setText(QString::number(g.Syn_CmdExecTimeout));
    SetListIndex(UI_SelSynMode, g.Syn_SynDevMode);
    // indexOf gives -1 for a protocol the list does not offer, which leaves the list without a
    // selection. GetGlobalSetInfo relies on that to keep the stored value.
    UI_SynProt->setCurrentIndex(static_cast<int>(SynProtocols().indexOf(g.synprot)));
    SetListIndex(UI_STNBufMode, g.STNbufferMode);
    // No widget shows this value; it is kept here only so that GetGlobalSetInfo can write it back.
    cmdReportMode_ = g.Syn_CmdReportMode;
    // Brings colours, tool tips and reason into line with the filled values even if no text
    // changed and so no textChanged was sent.
    CheckNumbers();
    return true;
}

void Tsetconfigw::GetGlobalSetInfo(TGlobalSetInfo& g) const {
    // Without a process priority nothing at all is written and `g` keeps its values.
    if (UIShowPP->currentIndex() < 0) return;
    // toInt gives 0 for text that is no number, so this method counts on accept() having checked
    // the fields first.
    auto number = [](const QLineEdit* e) { return e->text().toInt(); };
    g.process_priority = ProcessPriorityFromIndex(UIShowPP->currentIndex());
    g.thread_priority = ThreadPriorityFromIndex(UIShowTP->currentIndex());
    g.AutoStartWithWindows = UIBootWithWindows->isChecked();
    g.boot_initvsp = UIBootInitVSP->isChecked();
    g.Start_restvsp = UIBootRestVSP->isChecked();
    g.Exit_IgnoreOpenVSP = UIQuitIgnoreOpenSerial->isChecked();
    g.endevscan = UIEnMuster->isChecked();
    g.Start_FormMode = static_cast<TIntfMode>(UIBootIntfMode->currentIndex() + 1);
    g.GUIUpdateInterval = number(UI_IntfUpdateinterval);
    g.Networktimeout = number(UITCPIPTimeout);
    g.enablekeepalive = UIEnableKeepALive->isChecked();
    g.keepalivetime = number(UIKeepalivetime);
    g.keepaliveinterval = number(UIKeepaliveinterval);
    g.enKeepConnect = UIEnableKeepCnt->currentIndex();
    g.RetryCntinterval = number(UIReCntinterval);
    g.WhenVSPCloseBufMode = UI_WhenCloseBufMod->currentIndex();
    g.STNbufferMode = UI_STNBufMode->currentIndex();
    g.SynRemoteDev = UIEnableSynParam->isChecked();
    g.Syn_CmdPort = number(UICmdPort);
    g.Syn_CmdTimeout = number(UICmdTmo);
    g.Syn_CmdReadTimeout = number(UI_CmdReadTmo);
    g.Syn_CmdExecTimeout = number(UI_CmdWaitTmo);
    // One byte in the record: no selection (-1) is stored as 255, which loads as the default.
    g.Syn_SynDevMode = static_cast<uint8_t>(UI_SelSynMode->currentIndex());
    g.Syn_CmdReportMode = cmdReportMode_;
    // A protocol the list does not offer (2, 3 written by hand) stays as stored: an OK for
    // another setting must not change how the ports are synchronised.
    const int prot = UI_SynProt->currentIndex();
    if (prot >= 0) g.synprot = SynProtocols().value(prot, g.synprot);
}

// The name comes from the label as shown, so the sentence uses the translated caption. For the
// command port it is filled with that caption, 1 and 65535.
QString Tsetconfigw::RangeText(const NumberField& f) const {
    return MsgFmt("fmt_numberrange", {FieldName(f.label), f.min, f.max});
}

// Disabled fields are tested too, because GetGlobalSetInfo saves them just like the enabled ones.
QLineEdit* Tsetconfigw::FirstInvalidNumber() const {
    for (const NumberField& f : numbers_) {
        bool ok = false;
        const qlonglong v = f.edit->text().trimmed().toLongLong(&ok);
        if (!ok || v < f.min || v > f.max) return f.edit;
    }
    return nullptr;
}

QString Tsetconfigw::InvalidReason() const { return reason_->text(); }

// Runs over all fields on every change of any of them, since the reason under the pages belongs to
// the first invalid one and may pass to another field when that one is corrected.
void Tsetconfigw::CheckNumbers() {
    QString first;
    for (const NumberField& f : numbers_) {
        bool ok = false;
        const qlonglong v = f.edit->text().trimmed().toLongLong(&ok);
        const bool valid = ok && v >= f.min && v <= f.max;
        QPalette pal = f.edit->palette();
        // A field that is valid again takes its colour from the dialog's palette, as its own may
        // still hold the red.
        pal.setColor(QPalette::Text, valid ? palette().color(QPalette::Text) : QColor(Qt::red));
        f.edit->setPalette(pal);
        f.edit->setToolTip(valid ? QString() : RangeText(f));
        if (!valid && first.isEmpty()) first = RangeText(f);
    }
    // Empty when every field is valid, which clears an earlier reason.
    reason_->setText(first);
}

void Tsetconfigw::UpdateKeepAliveEnabled() {
    const bool on = UIEnableKeepALive->isChecked();
    UIKeepalivetime->setEnabled(on);
    UIKeepaliveinterval->setEnabled(on);
}

void Tsetconfigw::UpdateSynEnabled() {
    const bool on = UIEnableSynParam->isChecked();
    // The element type is written out because the list mixes line edits and combo boxes, from
    // which no common type can be deduced.
    for (QWidget* w : std::initializer_list<QWidget*>{UICmdPort, UICmdTmo, UI_CmdReadTmo, UI_CmdWaitTmo, UI_SelSynMode,
                                                      UI_SynProt})
        w->setEnabled(on);
}

// Ends the dialog only with every number in range. Otherwise it names the range of the first bad
// field, opens the page that holds it, and leaves the dialog open with all entries as typed.
void Tsetconfigw::accept() {
    if (QLineEdit* bad = FirstInvalidNumber()) {
        for (const NumberField& f : numbers_) {
            // FirstInvalidNumber returns only the edit; this finds its record again, which has the
            // label and the limits for the message.
            if (f.edit != bad) continue;
            ShowInfoMsg(RangeText(f), QStringLiteral("Tsetconfigw"));
            // A disabled field cannot take the focus: its switch is the place to go.
            for (QWidget* w = bad->parentWidget(); w; w = w->parentWidget()) {
                // indexOf is -1 for the group box around a field and for the parents above the
                // page, so only the page itself switches the tab.
                const int page = PageControl1->indexOf(w);
                if (page >= 0) PageControl1->setCurrentIndex(page);
            }
            if (bad->isEnabled()) {
                bad->setFocus();
                // With the text selected, the next key typed replaces the bad number.
                bad->selectAll();
            }
        }
        return;
    }
    QDialog::accept();
}

// Returns true only after a successful save; a refused record and a cancelled dialog both give
// false.
bool ConfigureGlobalSettings(QWidget* parent) {
    Tsetconfigw dialog(parent);
    TGlobalSetInfo info;
    LoadGlobalSetInfo(GConfig, info);
    if (!dialog.SetGlobalSetInfo(info)) {
        // The dialog cannot show the stored values; the user is told why rather than nothing.
        ShowInfoMsg(GetMsgText(!dialog.HasThreadPriorityList() ? QStringLiteral("msg_options_nolist")
                                                             : QStringLiteral("msg_options_badvalue")),
                    QStringLiteral("Tsetconfigw"));
        return false;
    }
    // A failed save shows its reason and runs the same dialog object again, so the user's entries
    // are still there to correct or retry. Cancelling is the way out without saving.
    for (;;) {
        if (dialog.exec() != QDialog::Accepted) return false;
        // Starts each round from the loaded record, so a setting that GetGlobalSetInfo leaves
        // alone, such as a protocol outside the list, keeps its stored value.
        TGlobalSetInfo edited = info;
        dialog.GetGlobalSetInfo(edited);
        QString why;
        // `why` receives the reason that the error message below puts in front of the user.
        if (SaveGlobalSetInfoOrRestore(GConfig, edited, [](bool on) { SetAutoStart(on); }, &why)) break;
        ShowErrorMsg(MsgFmt("fmt_savesettingsfalse", {why}),
                     QStringLiteral("Tsetconfigw"));
    }
    ShowInfoMsg(GetMsgText(QStringLiteral("msg_restartsoftapply")), QStringLiteral("Tsetconfigw"));
    return true;
}

}  // namespace zelk
