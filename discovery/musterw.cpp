/*
 * Builds the discovery dialog around a TMusterCore and turns user actions into calls on it. The
 * table shows the core's list directly, so added rows appear through model signals, and a selected
 * row number can be handed to the core as it is. Actions are found by object name, and menus,
 * buttons and the context menu share them. The result of a modal showing travels through the
 * core's ActMuster: showEvent sets am_exit, MapDevExecute replaces it, and the caller reads it
 * afterwards and then asks for the map lines.
 */
#include "discovery/musterw.h"

#include "core/globals.h"
#include "core/msgbox.h"
#include "core/msgtext.h"
#include "core/settings.h"
#include "lang/translateform.h"
#include "net/sockets.h"

#include <QAction>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

namespace zelk {

namespace {

const QString kDefaultIP = QStringLiteral("192.168.1.252");

// Adds a caption in column 0 and an edit in column 1 of the given row, so each row of a grid takes
// one call. The label's object name is derived from the edit's: "cfg_mask" gives "cfg_maskLabel".
QLineEdit* MakeEdit(QWidget* parent, QGridLayout* grid, int row, const char* name, const char* caption,
                    const QString& text) {
    auto* edit = new QLineEdit(text, parent);
    edit->setObjectName(QString::fromLatin1(name));
    auto* label = new QLabel(QString::fromUtf8(caption), parent);
    label->setObjectName(QString::fromLatin1(name) + QStringLiteral("Label"));
    label->setBuddy(edit);
    grid->addWidget(label, row, 0);
    grid->addWidget(edit, row, 1);
    return edit;
}

}  // namespace

Tmusterw::Tmusterw(QWidget* parent) : QDialog(parent), core_(new TMusterCore(this)) {
    setObjectName(QStringLiteral("musterw"));
    setWindowTitle(QStringLiteral("设备探测器"));
    // Must come first: the menus, the view and the config panel below fetch their actions by name,
    // and a lookup before this call would return null.
    CreateActions();

    auto* bar = new QMenuBar(this);
    bar->setObjectName(QStringLiteral("ActionMainMenuBar1"));
    QMenu* explorer = bar->addMenu(QStringLiteral("探索器"));
    explorer->setObjectName(QStringLiteral("MenuExplorer"));
    explorer->addAction(Action("MusterSerialServer"));
    explorer->addAction(Action("act_mapdev"));
    explorer->addSeparator();
    explorer->addAction(Action("act_close"));
    QMenu* manage = bar->addMenu(QStringLiteral("管理"));
    manage->setObjectName(QStringLiteral("MenuManage"));
    manage->addAction(Action("act_telnettodev"));

    view_ = new QTableView(this);
    view_->setObjectName(QStringLiteral("UI_ShowMusterDev"));
    // No sorting proxy in between: SelectedRow relies on view rows and list rows having the same
    // numbers.
    view_->setModel(core_->List());
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    view_->verticalHeader()->hide();
    view_->horizontalHeader()->setHighlightSections(false);
    view_->setWordWrap(false);
    // The selection stays visible while the list has no focus.
    QPalette pal = view_->palette();
    pal.setColor(QPalette::Inactive, QPalette::Highlight, pal.color(QPalette::Active, QPalette::Highlight));
    pal.setColor(QPalette::Inactive, QPalette::HighlightedText, pal.color(QPalette::Active, QPalette::HighlightedText));
    view_->setPalette(pal);
    // Needs one width per column: if kColumnCount grew without a new entry here, the last width
    // would be 0 and its column invisible.
    const int widths[TMusterList::kColumnCount] = {90, 105, 105, 80, 60, 80, 115};
    for (int i = 0; i < TMusterList::kColumnCount; ++i) view_->setColumnWidth(i, widths[i]);
    // A MAC is never cut short, whatever the font.
    const int macWidth = view_->fontMetrics().horizontalAdvance(QStringLiteral("00-00-00-00-00-00")) + 16;
    // The fixed width is a minimum: with a text width of 114 plus the 16 pixels of margin the
    // column gets 130, while a sum of 100 leaves it at 115.
    view_->setColumnWidth(TMusterList::kColumnCount - 1, std::max(widths[TMusterList::kColumnCount - 1], macWidth));
    view_->verticalHeader()->setDefaultSectionSize(view_->fontMetrics().height() + 6);
    // With the ActionsContextMenu policy set below, the view's own action list is its context
    // menu.
    view_->addAction(Action("act_mapdev"));
    view_->addAction(Action("act_telnettodev"));
    view_->setContextMenuPolicy(Qt::ActionsContextMenu);
    // Goes through the action, so a double click and the menu entry take the same path into
    // MapDevExecute.
    connect(view_, &QTableView::doubleClicked, this, [this] { Action("act_mapdev")->trigger(); });

    QWidget* panel = CreateConfigPanel();

    auto* statusBar = new QStatusBar(this);
    statusBar->setObjectName(QStringLiteral("UI_Showmuststate"));
    statusBar->setSizeGripEnabled(false);
    status_ = new QLabel(statusBar);
    status_->setObjectName(QStringLiteral("UI_ShowmuststatePanel0"));
    status_->setMinimumWidth(50);
    statusBar->addWidget(status_, 1);
    connect(core_, &TMusterCore::StatusChanged, status_, &QLabel::setText);

    auto* layout = new QVBoxLayout(this);
    layout->setMenuBar(bar);
    layout->addWidget(view_, 1);
    layout->addWidget(panel);
    layout->addWidget(statusBar);
    layout->setContentsMargins(4, 4, 4, 0);
    resize(700, 420);

    // Runs once the named widgets exist. The address and the status text are set after it, so they
    // stand whatever the translation wrote into those widgets.
    TranslateForm(this);
    cfgIP_->setEditText(kDefaultIP);
    status_->setText(core_->StatusText());
}

void Tmusterw::CreateActions() {
    struct Def {
        const char* name;
        const char* caption;
        void (Tmusterw::*handler)();
    };
    // One row per action, the name being the key for Action(). act_close has no handler in the
    // table because it is connected to QDialog::reject below.
    const Def defs[] = {
        {"MusterSerialServer", "搜索设备", &Tmusterw::MusterSerialServerExecute},
        {"act_mapdev", "映射此设备端口", &Tmusterw::MapDevExecute},
        {"act_close", "退出", nullptr},
        {"act_telnettodev", "使用Telnet管理此设备", &Tmusterw::TelnetExecute},
        {"act_updateip", "修改设备IP", &Tmusterw::UpdateIPExecute},
    };
    for (const Def& d : defs) {
        // The dialog must be the direct parent, since Action() does not search deeper.
        auto* a = new QAction(QString::fromUtf8(d.caption), this);
        a->setObjectName(QString::fromLatin1(d.name));
        if (d.handler) connect(a, &QAction::triggered, this, d.handler);
        addAction(a);  // shortcuts work anywhere in the window
    }
    connect(Action("act_close"), &QAction::triggered, this, &QDialog::reject);
    Action("MusterSerialServer")->setShortcut(QKeySequence(Qt::Key_F5));
    // Stays off until SetOnTelnet supplies a function to call.
    Action("act_telnettodev")->setEnabled(false);
}

// The outer grid has four columns: address fields in 0 and 1, and the nested grid with host name
// and password across 2 and 3 in the first two rows. The buttons sit under that nested grid, in
// the row of the gateway. Columns 1 and 3 share the spare width.
QWidget* Tmusterw::CreateConfigPanel() {
    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("Panel1"));
    auto* grid = new QGridLayout(panel);
    grid->setContentsMargins(0, 0, 0, 0);

    cfgIP_ = new QComboBox(panel);
    cfgIP_->setObjectName(QStringLiteral("cfg_ip"));
    cfgIP_->setEditable(true);
    // Pressing Enter on a typed address does not add it to the drop-down entries.
    cfgIP_->setInsertPolicy(QComboBox::NoInsert);
    cfgIP_->addItems({QStringLiteral("192.168.0.252"), QStringLiteral("192.168.192.100")});
    auto* ipLabel = new QLabel(QStringLiteral("IP地址："), panel);
    ipLabel->setObjectName(QStringLiteral("Label1"));
    ipLabel->setBuddy(cfgIP_);
    grid->addWidget(ipLabel, 0, 0);
    grid->addWidget(cfgIP_, 0, 1);
    cfgMask_ = MakeEdit(panel, grid, 1, "cfg_mask", "子网掩码：", QStringLiteral("255.255.255.0"));
    cfgGateway_ = MakeEdit(panel, grid, 2, "cfg_gateway", "网关：", QString());

    auto* right = new QGridLayout;
    cfgHostName_ = MakeEdit(panel, right, 0, "cfg_hostname", "设备标识：", QStringLiteral("ServerID"));
    // The limit counts UTF-16 units, not bytes: eight Chinese characters make 24 bytes of UTF-8.
    cfgHostName_->setMaxLength(8);
    cfgPassword_ = MakeEdit(panel, right, 1, "cfg_cfgpwd", "口令：", GlobalText("DefDevPassword"));
    cfgPassword_->setMaxLength(8);
    cfgPassword_->setEchoMode(QLineEdit::Password);
    grid->addLayout(right, 0, 2, 2, 2);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(MakeActionButton(panel, "Button1", Action("act_updateip")));
    buttons->addWidget(MakeActionButton(panel, "Button2", Action("MusterSerialServer")));
    grid->addLayout(buttons, 2, 2, 1, 2);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    return panel;
}

// Null for an unknown name, and callers here use the result unchecked, so a renamed action must be
// renamed at each lookup too.
QAction* Tmusterw::Action(const char* name) const {
    return findChild<QAction*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
}

int Tmusterw::SelectedRow() const {
    // Single selection of whole rows leaves at most one entry, so the first is the selection.
    const QModelIndexList rows = view_->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void Tmusterw::PrepareMuster() {
    core_->ActMuster = am_none;
    // The address in the box is user input, not a caption: it is saved here and put back after the
    // translation.
    const QString ip = cfgIP_->currentText();
    TranslateForm(this);
    cfgIP_->setEditText(ip);
    OpenListener();
}

void Tmusterw::OpenListener() {
    const bool open = core_->OpenMusterListener();
    // The enabled state doubles as the record of whether the listener is open; showEvent reads it
    // to decide on another try.
    Action("MusterSerialServer")->setEnabled(open);
    status_->setText(open ? core_->StatusText() : core_->ListenError());
}

// exec triggers showEvent, which resets ActMuster, and returns after the dialog is closed, so the
// caller then reads the outcome of this showing.
int Tmusterw::ShowModal() {
    return exec();
}

void Tmusterw::showEvent(QShowEvent* e) {
    // Reset at each showing, so that a mapping chosen last time is not taken for a new one when
    // the user just closes the window.
    core_->ActMuster = am_exit;
    // A port that was taken at start (another program, a second dorvek) may be free now.
    if (!Action("MusterSerialServer")->isEnabled()) OpenListener();
    QDialog::showEvent(e);
}

bool Tmusterw::GetMapLines(QStringList& lines) {
    // The selection is read now, not remembered from MapDevExecute. The list must therefore stay
    // as it was between closing the window and this call; a model reset in between drops the
    // selection and the row becomes -1.
    return core_->GetMapLines(SelectedRow(), GRunMode, lines);
}

void Tmusterw::SetOnTelnet(std::function<void(const QString& ip)> onTelnet) {
    onTelnet_ = std::move(onTelnet);
    // Passing an empty function switches the action off again.
    Action("act_telnettodev")->setEnabled(static_cast<bool>(onTelnet_));
}

void Tmusterw::MusterSerialServerExecute() {
    // 0 means the search went out and nothing is shown; any other value is an error number, turned
    // into text here.
    if (const int err = core_->Search()) ShowErrorMsg(SockErrorText(err, QStringLiteral("sendto")), QStringLiteral("Tmusterw"));
}

void Tmusterw::MapDevExecute() {
    // On refusal the window stays open and ActMuster keeps am_exit, so closing it later does not
    // count as a mapping.
    if (!core_->CheckMapDevice(SelectedRow(), GRunMode)) return;
    core_->ActMuster = am_mapseldev;
    // done() ends a modal showing; without one it only hides, as closing does.
    done(QDialog::Accepted);
}

void Tmusterw::TelnetExecute() {
    const int row = SelectedRow();
    // Checked before the row is used: -1 is no valid index for Device.
    if (row < 0) {
        ShowInfoMsg(GetMsgText(QStringLiteral("msg_pleaseselectdev")), QStringLiteral("Tmusterw"));
        return;
    }
    if (onTelnet_) onTelnet_(IPToStr(core_->List()->Device(row).DevIP));
}

void Tmusterw::UpdateIPExecute() {
    TDeviceConfig cfg;
    // Blanks around the three addresses are dropped, while host name and password go on exactly as
    // typed, spaces included.
    cfg.IP = cfgIP_->currentText().trimmed();
    cfg.Mask = cfgMask_->text().trimmed();
    cfg.Gateway = cfgGateway_->text().trimmed();
    cfg.HostName = cfgHostName_->text();
    cfg.Password = cfgPassword_->text();
    // Without a selection the row passed is -1; this handler leaves that case to the core.
    core_->UpdateDeviceIP(SelectedRow(), cfg);
}

}  // namespace zelk
