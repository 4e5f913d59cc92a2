/*
 * Builds the main window of the serial mapping program and turns its menu, tray and shortcut
 * actions into calls on the mapping core. Actions are created from one table and found again by
 * object name; menus share them, and WireActions ties them to the Do... methods. These work on the
 * manager the core returns from CurrBuildIntf, using the row chosen in the table, and the table
 * shows that manager's row model. Construction only assembles the parts: InitIntf must follow, to
 * apply the language, the run mode, the saved layout and the first window mode. SetIntfMode moves
 * between normal, tray and background display, and closeEvent saves the layout and shuts the core
 * down.
 */
#include "ui/zelkw.h"

#include "discovery/musterw.h"
#include "mapping/discoveredmappings.h"
#include "telnet/telnetw.h"
#include "track/trackserialw.h"

#include "core/error.h"
#include "core/globals.h"
#include "core/msgbox.h"
#include "core/msgtext.h"
#include "core/settings.h"
#include "core/startup.h"
#include "lang/translateform.h"
#include "mapping/buildlv_slave.h"
#include "mapping/buildlv_udp.h"
#include "transport/basetrans.h"
#include "ui/aboutw.h"
#include "ui/appicon.h"
#include "ui/bindappw.h"
#include "ui/hotkey.h"
#include "ui/listviewmodel.h"
#include "ui/runmodedialogs.h"
#include "ui/setconfigw.h"
#include "ui/showcreateprocw.h"
#include "ui/vspinfow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTableView>

namespace zelk {

namespace {

// Settings section with the "Size" and "ColumnWidths" entries, written by SaveWindowLayout and
// read back by ApplyColumnWidths.
const QString kSecWindow = QStringLiteral("Window");

// The name becomes the QAction's object name, which is the key for Action(), the menu lists and
// WireActions. Renaming an entry means renaming it in all of those places.
struct ActionDef {
    const char* name;
    const char* caption;  // built-in; the language file's form section replaces it
};

const ActionDef kActions[] = {
    {"act_appenddev", "扫描添加设备"},
    {"actNewVSP", "新增虚拟串口"},
    {"actUpdateVSP", "修改虚拟串口"},
    {"actDelVSP", "删除虚拟串口"},
    {"actRestdev", "重启此设备"},
    {"actteletdev", "管理此设备"},
    {"actcheckcnt", "检查此设备连接"},
    {"act_starttrackvspdata", "跟踪此串口数据"},
    {"shownotekeyword", "高亮显示备注关键字"},
    {"stopshownotekeyword", "停止高亮显示"},
    {"actConfigVSP", "选项"},
    {"act_bindapp", "设置跟随ZELK启动的软件"},
    {"SelworkMode", "选择工作模式"},
    {"actrestserver", "重启服务器"},
    {"actstartserver", "启动服务器"},
    {"actstopserver", "停止服务器"},
    {"actMiniintf", "最小化窗口"},
    {"act_hidebg", "隐藏到后台"},
    {"actabout", "关于"},
    {"actCloseZELKW", "退出"},
    {"actShowZELKW", "恢复窗口"},
    {"upvspstate", "刷新虚拟串口状态"},
};


// The state column holds "Closed,115200,N,8,1" whole.
const int kColumnWidths[] = {70, 160, 150, 120, 120, 160, 200, 170};

}  // namespace

// SetIntfMode asks this afresh on each call instead of keeping the answer, so a notification area
// that appears after the start is still noticed. Being a replaceable function, it can also be
// answered without a real desktop.
std::function<bool()> Tzelkw::trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };

// The order matters: CreateMenus looks up actions that CreateActions made, the tray icon takes
// PopupMenu1 from CreateMenus, and WireActions connects to actions that must already exist.
Tzelkw::Tzelkw(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("zelkw"));
    setWindowTitle(QStringLiteral("虚拟串口"));
    setWindowIcon(AppIcon());
    resize(826, 239);
    CreateActions();
    CreateList();
    CreateMenus();

    auto* bar = new QStatusBar(this);
    bar->setObjectName(QStringLiteral("StatusBar1"));
    panel0_ = new QLabel(bar);
    panel0_->setObjectName(QStringLiteral("StatusBar1Panel0"));
    panel0_->setMinimumWidth(320);
    panel1_ = new QLabel(bar);
    panel1_->setObjectName(QStringLiteral("StatusBar1Panel1"));
    panel1_->setMinimumWidth(50);
    bar->addWidget(panel0_);
    bar->addWidget(panel1_, 1);
    setStatusBar(bar);

    TrayIcon1 = new QSystemTrayIcon(AppIcon(), this);
    TrayIcon1->setObjectName(QStringLiteral("TrayIcon1"));
    TrayIcon1->setContextMenu(PopupMenu1);
    connect(TrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::DoubleClick || why == QSystemTrayIcon::Trigger) Action("actShowZELKW")->trigger();
    });

    // In im_hidebg both the window and the tray icon are gone, so this key is the way back. It is
    // registered only while that mode lasts.
    hotKey_ = new THotKey(this);
    connect(hotKey_, &THotKey::pressed, this, [this] { SetIntfMode(im_normal); });
    // Rates need the time between two samples. The deadline of the current moment is a millisecond
    // reading of a monotonic clock, so setting the system time does not distort them.
    connect(&core_, &TMainCore::countersUpdated, this, [this] { listModel_->SampleRates(QDeadlineTimer::current().deadline()); });

    // The argument is both the proposed text and the result; it stays untouched when the user
    // cancels. The dialog title is the action's own caption without its mnemonic mark, so it
    // follows the language file.
    askKeyword = [this](QString& keyword) {
        bool ok = false;
        const QString text = QInputDialog::getText(this, Action("shownotekeyword")->text().remove(QLatin1Char('&')),
                                                   QString(), QLineEdit::Normal, keyword, &ok);
        if (ok) keyword = text;
        return ok;
    };
    // Kept as a replaceable function so that the dialog can be answered without a user. AskVSPInfo
    // treats an unset function like Cancel.
    execVSPInfo = [](TVSPInfow& dialog) { return dialog.exec(); };
    // Made with the window and reused: each Telnet action connects it anew.
    telnetw_ = new Ttelnetw(this);
    trackw_ = new Ttrackserialw(this);
    WireActions();
}

Tzelkw::~Tzelkw() {
    // The view shows the manager's rows: it goes before the core frees them.
    delete ListView1;
    // Left to Qt's parent ownership, the view and the model would be deleted only in the base
    // class destructor, which runs after this class's own members are gone.
    delete listModel_;
}

// Gives null for an unknown name, and the callers here use the result without a check, so a name
// passed in must match an entry of kActions exactly. The search stops at direct children, which is
// why CreateActions makes the window itself the parent.
QAction* Tzelkw::Action(const QString& name) const { return findChild<QAction*>(name, Qt::FindDirectChildrenOnly); }

void Tzelkw::CreateActions() {
    for (const ActionDef& d : kActions) {
        auto* a = new QAction(QString::fromUtf8(d.caption), this);
        a->setObjectName(QString::fromLatin1(d.name));
    }
    // Until the start hands over its discovery window.
    Action("act_appenddev")->setEnabled(false);
    Action("upvspstate")->setShortcut(QKeySequence(Qt::Key_F5));
    Action("shownotekeyword")->setShortcut(QKeySequence::Find);
    Action("actCloseZELKW")->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    Action("actDelVSP")->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Delete));
    Action("actMiniintf")->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
    for (QAction* a : findChildren<QAction*>(QString(), Qt::FindDirectChildrenOnly)) {
        // Window context limits the shortcuts to the time this window is active; the dialogs keep
        // Ctrl+F, F5 and the others for themselves.
        a->setShortcutContext(Qt::WindowShortcut);
        addAction(a);  // shortcuts work while the menus are closed
    }
}

void Tzelkw::CreateList() {
    // The view is bound to the manager's row model once, here. With no manager, as for an unknown
    // run mode, it gets a row model owned by the window, so the rest of the code can rely on
    // listModel_ being there.
    listModel_ = new TListViewModel(core_.CurrBuildIntf() ? core_.CurrBuildIntf()->ListView() : new TVSPListModel(this),
                                    !GGlobalSet.SimpIntf, this);
    listModel_->SetHighlight([this](const TVSPListItem* item) { return core_.RowHighlighted(item); });
    ListView1 = new QTableView(this);
    ListView1->setObjectName(QStringLiteral("ListView1"));
    ListView1->setModel(listModel_);
    ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListView1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListView1->setSortingEnabled(false);  // the rows keep the order of the row model
    ListView1->verticalHeader()->hide();
    ListView1->verticalHeader()->setDefaultSectionSize(ListView1->fontMetrics().height() + 6);
    ListView1->horizontalHeader()->setHighlightSections(false);
    ListView1->horizontalHeader()->setStretchLastSection(true);
    ListView1->setShowGrid(false);
    ListView1->setWordWrap(false);
    // Tab then moves the focus out of the table instead of walking through its cells.
    ListView1->setTabKeyNavigation(false);
    ListView1->setContextMenuPolicy(Qt::CustomContextMenu);
    QPalette pal = ListView1->palette();
    pal.setColor(QPalette::Base, QColor(157, 191, 247));
    ListView1->setPalette(pal);
    setCentralWidget(ListView1);
    // The row an action works on is the highlighted one; a row that merely has the keyboard
    // focus is not chosen.
    connect(ListView1->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        TBaseBuildIntf_LV* m = core_.CurrBuildIntf();
        if (!m) return;
        const QModelIndexList rows = ListView1->selectionModel()->selectedRows();
        // Hands the choice on to the row model, where the manager looks for the selected mapping.
        // An empty selection passes null, so after clearSelection no earlier row remains chosen.
        m->ListView()->SetSelected(rows.isEmpty() ? nullptr : listModel_->ItemAt(rows.first().row()));
    });
    connect(ListView1, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        PopupMenu2->popup(ListView1->viewport()->mapToGlobal(pos));
    });
    connect(ListView1, &QAbstractItemView::doubleClicked, this, [this] {
        if (Action("actUpdateVSP")->isEnabled()) Action("actUpdateVSP")->trigger();
    });
}

void Tzelkw::CreateMenus() {
    // A null name stands for a separator. The menus hold the same QAction objects, not copies, so
    // enabling, hiding or renaming an action shows in the menu bar and both popups at once.
    auto add = [this](QMenu* m, std::initializer_list<const char*> names) {
        for (const char* n : names) {
            if (n) m->addAction(Action(QString::fromLatin1(n)));
            else m->addSeparator();
        }
    };
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("ActionMainMenuBar1"));
    auto* vsp = bar->addMenu(QStringLiteral("虚拟串口管理"));
    vsp->setObjectName(QStringLiteral("MenuVSP"));
    add(vsp, {"act_appenddev", "actNewVSP", "actUpdateVSP", "actDelVSP", nullptr, "actRestdev", "actteletdev",
              "actcheckcnt", nullptr, "act_starttrackvspdata", nullptr, "shownotekeyword", "stopshownotekeyword"});
    auto* set = bar->addMenu(QStringLiteral("设置"));
    set->setObjectName(QStringLiteral("MenuSettings"));
    add(set, {"actConfigVSP", "act_bindapp", "SelworkMode", nullptr, "actrestserver", "actstartserver",
              "actstopserver"});
    auto* mini = bar->addMenu(QStringLiteral("最小化窗口"));
    mini->setObjectName(QStringLiteral("MenuMinimize"));
    add(mini, {"actMiniintf", "act_hidebg"});
    bar->addAction(Action("actabout"));
    bar->addAction(Action("actCloseZELKW"));

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    add(PopupMenu1, {"actShowZELKW", nullptr, "actMiniintf", nullptr, "actConfigVSP", nullptr, "actCloseZELKW"});
    PopupMenu2 = new QMenu(this);
    PopupMenu2->setObjectName(QStringLiteral("PopupMenu2"));
    add(PopupMenu2, {"act_appenddev", "actNewVSP", "actUpdateVSP", "actDelVSP", "actMiniintf", nullptr,
                     "actConfigVSP", nullptr, "upvspstate", nullptr, "actCloseZELKW"});
}

void Tzelkw::WireActions() {
    // The names are looked up at once, so a misspelt one fails while the window is being built and
    // not at the first click.
    auto on = [this](const char* name, auto f) { connect(Action(QString::fromLatin1(name)), &QAction::triggered, this, f); };
    on("actNewVSP", [this] { DoNewVSP(); });
    on("actUpdateVSP", [this] { DoUpdateVSP(); });
    on("actDelVSP", [this] { DoDelVSP(); });
    on("shownotekeyword", [this] { DoShowNoteKeyword(); });
    on("stopshownotekeyword", [this] { DoStopNoteKeyword(); });
    on("actConfigVSP", [this] { Guarded([this] { ConfigureGlobalSettings(this); }); });
    on("act_bindapp", [this] { DoBindApp(); });
    on("actabout", [this] { DoAbout(); });
    on("SelworkMode", [this] { DoSelWorkMode(); });
    on("actMiniintf", [this] { Guarded([this] { SetIntfMode(im_mintotray); }); });
    on("act_hidebg", [this] { DoHideBg(); });
    on("actShowZELKW", [this] { Guarded([this] { SetIntfMode(im_normal); }); });
    on("actCloseZELKW", [this] { DoCloseZELKW(); });
    on("upvspstate", [this] { UpdateVSPCounters(); });
    on("act_appenddev", [this] { DoAppendDev(); });
    on("actteletdev", [this] { DoTelnet(QString()); });
    on("actRestdev", [this] { DoTelnet(QStringLiteral("r")); });
    on("actcheckcnt", [this] { DoTelnet(QStringLiteral("v")); });
    on("act_starttrackvspdata", [this] { DoTrack(); });
    // Only the server mode shows these; its per-port listeners have no common server to switch.
    auto server = [this](std::initializer_list<bool> steps) {
        if (auto* udp = qobject_cast<TUDPBuildIntf_LV*>(core_.CurrBuildIntf())) {
            for (bool s : steps) udp->SetActiveServer(s);
        } else if (auto* slave = qobject_cast<TSlaveBuildIntf_LV_Seps*>(core_.CurrBuildIntf())) {
            for (bool s : steps) slave->SetActiveServer(s);
        }
    };
    on("actstopserver", [server] { server({false}); });
    // A restart is the two steps in order: false stops the server, true starts it again.
    on("actrestserver", [server] { server({false, true}); });
    on("actstartserver", [server] { server({true}); });
}

// Stops a ZelkError before it leaves a slot, since Qt does not support exceptions passing through
// its signal delivery. Other exception types are not caught. What f had not yet done when the
// error came stays undone, so anything that must be restored belongs outside f or in a destructor,
// as with TimerPause.
void Tzelkw::Guarded(const std::function<void()>& f) {
    try {
        f();
    } catch (const ZelkError& e) {
        // Raised errors are shown where they are raised unless the sink leaves that to us.
        if (CurrentMsgBoxSink()->ReportsRaisedErrors()) ShowErrorMsg(QString::fromUtf8(e.what()));
    }
}

// Returns false when the start cannot go on: no manager for the run mode, or a ZelkError out of
// the core's start or the first window mode. The translation comes first so that it cannot
// overwrite the title and status texts which SetupRunModeIntf sets for the mode.
bool Tzelkw::InitIntf() {
    TranslateForm(this);
    SetupRunModeIntf(GRunMode);
    TrayIcon1->setIcon(AppIcon());
    TBaseBuildIntf_LV* manager = core_.CurrBuildIntf();
    if (!manager) {
        ShowErrorMsg(QStringLiteral("The run mode of the settings file is not one this program knows; "
                                    "choose one with \"%1\".")
                         .arg(Action("SelworkMode")->text().remove(QLatin1Char('&'))));
        return false;
    }
    manager->SetProgressFactory([] { return std::make_unique<Tshowcreateprocw>(); });
    try {
        core_.InitIntf([this] {
            // Size, widths and position are settled before SetIntfMode can show the window, so it
            // does not jump after appearing.
            ApplyColumnWidths();
            // A hot key that cannot be registered raises: the start ends here, as it must.
            SetIntfMode(GGlobalSet.Start_FormMode);
        });
    } catch (const ZelkError&) {
        return false;
    }
    return true;
}

void Tzelkw::SetupRunModeIntf(TRunMode mode) {
    qApp->setApplicationDisplayName(QString());
    static const char* const kTitle[] = {nullptr, "title_vspmaster", "title_vspslave", "title_vspudp"};
    // The check keeps the index inside kTitle and off its null first entry. An unknown mode, or an
    // empty title text, leaves the title as it was.
    if (mode > rm_none && mode <= rm_udpb) {
        const QString title = GetMsgText(QString::fromLatin1(kTitle[mode]));
        if (!title.isEmpty()) setWindowTitle(title + QStringLiteral("  Ver3.12"));
    }
    const bool slave = mode == rm_slave;
    for (const char* n : {"actrestserver", "actstartserver", "actstopserver"}) Action(QString::fromLatin1(n))->setVisible(slave);
    panel0_->setText(GetMsgText(QStringLiteral("msg_logo")));
    const QString ext = LoadedExtDllName();
    if (!ext.isEmpty()) panel1_->setText(FormatMsg(GetMsgText(QStringLiteral("msg_HaveExtdll")), {ext}));
    Action("act_appenddev")->setVisible(GGlobalSet.endevscan);
    if (IsServiceMode()) {
        Action("actCloseZELKW")->setVisible(false);
        // Changing the flags of a visible window hides it in Qt. At the start that does no harm,
        // because SetIntfMode shows it afterwards; a later call would need its own show.
        setWindowFlags((windowFlags() & ~(Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                                          Qt::WindowCloseButtonHint)) | Qt::CustomizeWindowHint);
    }
    if (GGlobalSet.SimpIntf) {
        resize(450, height());
        panel0_->setMinimumWidth(200);
    }
}

// Switches the display mode and returns whether it was reached. currIntfMode_ changes only on
// success, and the steps that can fail come before anything is hidden, so a refused im_mintotray
// or im_hidebg never leaves the user without a window that was visible before.
bool Tzelkw::SetIntfMode(TIntfMode mode) {
    const bool tray = trayAvailable();
    switch (mode) {
    case im_normal:
        hotKey_->Unregister();
        if (tray) TrayIcon1->show();
        ListView1->setEnabled(true);
        ListView1->setVisible(true);
        // Undoes what im_mintotray switched off; the view and the core have separate switches and
        // must change together.
        core_.SetListEnabled(true);
        showNormal();
        raise();
        activateWindow();
        break;
    case im_mintotray:
        if (!tray) {
            // Without a notification area the window would be lost: it stays, and says why.
            if (!isVisible()) SetIntfMode(im_normal);
            ShowInfoMsg(GetMsgText(QStringLiteral("msg_notray")));
            return false;
        }
        hotKey_->Unregister();
        TrayIcon1->show();
        ListView1->setEnabled(false);
        ListView1->setVisible(false);
        core_.SetListEnabled(false);
        hide();
        TrayIcon1->showMessage(GetMsgText(QStringLiteral("msg_ZELKintoTrayTitle")),
                               GetMsgText(QStringLiteral("msg_VSPStateTitle")), QSystemTrayIcon::Information,
                               10000);
        break;
    case im_hidebg:
        // The key is registered before anything is hidden. Hiding first and then failing here
        // would leave no window, no tray icon and no key to return with.
        if (hotKey_->Register() != THotKey::Result::Registered) {
            ShowErrorMsg(GetMsgText(QStringLiteral("msg_appendhotkeyfalse")), metaObject()->className(), true);
            return false;
        }
        TrayIcon1->hide();
        hide();
        break;
    default:
        return true;  // im_none: nothing
    }
    currIntfMode_ = mode;
    return true;
}

// The core refreshes its figures first and the view repaints second; the other way round the table
// would show the previous values until the next update.
void Tzelkw::UpdateVSPCounters() {
    core_.UpdateVSPCounters();
    listModel_->RefreshAll();
}

// Changes the running keyword and the stored one together, so the highlight survives a restart.
// The refresh at the end has the rows drawn again with the new keyword.
void Tzelkw::SetNoteKeyword(const QString& keyword) {
    core_.NoteKeyword = keyword;
    IniWriteString(GConfig, kSecGlobalSet, QStringLiteral("notekeyword"), keyword);
    UpdateVSPCounters();
}

// Applies the defaults first and then the stored values over them, so a missing or unusable entry
// leaves a sensible default in place.
void Tzelkw::ApplyColumnWidths() {
    QHeaderView* h = ListView1->horizontalHeader();
    const int columns = listModel_->columnCount();
    for (int i = 0; i < columns; ++i) {
        // With SimpIntf the note column is the fourth: it keeps the note's width.
        const int def = GGlobalSet.SimpIntf && i == 3 ? kColumnWidths[6] : kColumnWidths[qMin(i, 7)];
        h->resizeSection(i, def);
    }
    // The user's own widths and window size, when the settings file has them.
    QString widths, size;
    IniReadString(GConfig, kSecWindow, QStringLiteral("ColumnWidths"), false, QString(), widths);
    IniReadString(GConfig, kSecWindow, QStringLiteral("Size"), false, QString(), size);
    const QStringList w = widths.split(QLatin1Char(','), Qt::SkipEmptyParts);
    // Widths stored with another number of columns, for example before SimpIntf was switched,
    // would land on the wrong columns and are ignored as a whole.
    if (w.size() == columns) {
        for (int i = 0; i < columns; ++i) {
            // Text that is not a number converts to 0, falls below 20 and leaves that one column
            // at its default; the other stored widths still apply.
            const int v = w.at(i).trimmed().toInt();
            if (v >= 20 && v <= 4000) h->resizeSection(i, v);
        }
    }
    const QStringList wh = size.split(QLatin1Char('x'));
    // "826x239" splits into two parts and gives 826 and 239, which pass the limits below. An empty
    // entry or "826" gives 0 and 0, which fail them, so the window is fitted to its columns or,
    // with SimpIntf, keeps its size.
    const int width = wh.size() == 2 ? wh.at(0).toInt() : 0, height = wh.size() == 2 ? wh.at(1).toInt() : 0;
    if (width >= 200 && height >= 100 && width <= 16000 && height <= 16000)
        resize(width, height);
    else if (!GGlobalSet.SimpIntf)
        FitWidthToColumns();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect r = frameGeometry();
        r.moveCenter(screen->availableGeometry().center());
        move(r.topLeft());
    }
}

// Until the user sizes the window, it is as wide as its columns (the rate and note columns are
// otherwise off-screen at first), as far as the screen allows.
void Tzelkw::FitWidthToColumns() {
    const int needed = ListView1->horizontalHeader()->length() + ListView1->verticalScrollBar()->sizeHint().width() +
                       2 * ListView1->frameWidth() + 4;
    int widest = needed;
    // On a screen 1000 pixels wide the limit is 900: columns needing 1160 give a window of 900,
    // and the table scrolls. The outer qMax below means the window is never made narrower than it
    // already is.
    if (QScreen* screen = QGuiApplication::primaryScreen()) widest = screen->availableGeometry().width() * 9 / 10;
    resize(qMax(width(), qMin(needed, widest)), height());
}

void Tzelkw::SaveWindowLayout() {
    if (!GConfig) return;
    QStringList widths;
    for (int i = 0; i < listModel_->columnCount(); ++i) widths << QString::number(ListView1->horizontalHeader()->sectionSize(i));
    // A minimized or hidden window, such as one closed from the tray, does not have the size the
    // user chose; its normal geometry does. An invalid size is not written, so the stored one
    // stays.
    const QSize sz = isMinimized() || !isVisible() ? normalGeometry().size() : size();
    if (sz.isValid() && sz.width() > 0)
        IniWriteString(GConfig, kSecWindow, QStringLiteral("Size"), QStringLiteral("%1x%2").arg(sz.width()).arg(sz.height()));
    IniWriteString(GConfig, kSecWindow, QStringLiteral("ColumnWidths"), widths.join(QLatin1Char(',')));
}

namespace {

// The refresh timer is off while a mapping is edited, and on again however the edit ends.
class TimerPause {
public:
    // Pauses do not nest: the destructor switches the timer on whatever its state was before, so
    // an inner pause would end the outer one early.
    explicit TimerPause(TMainCore& core) : core_(core) { core_.SetRefreshTimerEnabled(false); }
    ~TimerPause() { core_.SetRefreshTimerEnabled(true); }
    TimerPause(const TimerPause&) = delete;
    TimerPause& operator=(const TimerPause&) = delete;

private:
    TMainCore& core_;
};

}  // namespace

// Shows the dialog until its entries are acceptable (true, with info filled in) or the user gives
// up (false). Each refusal names its reason and shows the same dialog again, so nothing typed is
// lost. The caller must have checked that there is a manager, as it is used here without a test.
bool Tzelkw::AskVSPInfo(TVSPInfow& dialog, TVSPInfo& info) {
    TBaseBuildIntf_LV* manager = core_.CurrBuildIntf();
    const bool edit = dialog.frmMode() == fm_edit;
    for (;;) {
        if (!execVSPInfo || execVSPInfo(dialog) != QDialog::Accepted) return false;
        if (!dialog.ReadVSPInfo(info)) {
            ShowInfoMsg(GetMsgText(QStringLiteral("vspinfoinval_error")));
            continue;
        }
        // An edited mapping is itself in the manager's list, so an unchanged name would be
        // reported as taken. The check therefore runs only for a new mapping or a changed name;
        // the endpoint check further down follows the same rule.
        if (!edit || dialog.SerialNameChanged()) {
            if (manager->VSPExists(info.SerialName)) {
                ShowInfoMsg(MsgFmt("msg_serialused", {info.SerialName}));
                continue;
            }
            // Not a file name, or a device of the system that is not one of ours.
            const QString why = dialog.NameProblem(info.SerialName);
            if (!why.isEmpty()) {
                ShowInfoMsg(why);
                continue;
            }
        }
        auto* udp = qobject_cast<TBaseUDPBuildIntf_LV*>(manager);
        if (udp && (!edit || dialog.IPorPortChanged()) && udp->UDPBindingExists(info.IPAddr, info.Port)) {
            ShowInfoMsg(GetMsgText(QStringLiteral("msg_listportused")));
            continue;
        }
        return true;
    }
}

void Tzelkw::DoNewVSP() {
    TimerPause pause(core_);
    Guarded([this] {
        TBaseBuildIntf_LV* manager = core_.CurrBuildIntf();
        if (!manager) return;
        TVSPInfow dialog(this);
        dialog.SetGConfig(GConfig);
        dialog.ownPort = [manager](const QString& name) { return manager->VSPExists(name); };
        // The name lists are filled before fm_new is set, because that mode takes names out of
        // them.
        dialog.FillVSPLists();
        dialog.SetRunMode(GRunMode);
        dialog.SetfrmMode(fm_new);
        TVSPInfo info;
        while (AskVSPInfo(dialog, info)) {
            // AddVSP can return false although the mapping is now in the list; the VSPExists test
            // below tells that case from one that was not built, and only the latter asks again.
            const bool added = manager->AddVSP(info, true);
            manager->SaveAllVSP();
            // A mapping that could not be built at all (its endpoint held by another program;
            // the manager said why) is asked for again, with the entries kept.
            if (added || manager->VSPExists(info.SerialName)) return;
        }
    });
}

void Tzelkw::DoUpdateVSP() {
    TimerPause pause(core_);
    Guarded([this] {
        TBaseBuildIntf_LV* manager = core_.CurrBuildIntf();
        TBaseMainTransClass* trans = nullptr;
        if (!manager || !manager->GetSelectedVSP(trans)) {
            ShowInfoMsg(GetMsgText(QStringLiteral("msg_pleaseselectvsp")));
            return;
        }
        // A copy, not a reference: UpdateVSP builds the mapping anew, so trans must not be used
        // after it, while the old name is still needed to find the row.
        const TVSPInfo old = trans->VSPInfo();
        TVSPInfow dialog(this);
        dialog.SetGConfig(GConfig);
        dialog.ownPort = [manager](const QString& name) { return manager->VSPExists(name); };
        dialog.SetRunMode(GRunMode);
        dialog.SetfrmMode(fm_edit);
        dialog.FillVSPLists();
        if (!dialog.ShowVSPInfo(old)) {
            ShowErrorMsg(GetMsgText(QStringLiteral("analyvspinfofalse_error")), metaObject()->className(), true);
            return;
        }
        TVSPInfo info;
        if (!AskVSPInfo(dialog, info)) return;
        // A change that cannot be built puts the old mapping back (the manager does).
        manager->UpdateVSP(old, info, true);
        // The changed mapping (or the old one, put back) stays the chosen row; its row was
        // made anew and the choice would otherwise fall to a neighbour or to nothing.
        TVSPListModel* rows = manager->ListView();
        // The new name is found when the change took effect. If the old mapping was put back under
        // another name, the search by the old name finds that one instead.
        TVSPListItem* item = rows->FindCaption(info.SerialName);
        if (!item) item = rows->FindCaption(old.SerialName);
        if (item)
            ListView1->selectionModel()->setCurrentIndex(listModel_->index(rows->IndexOf(item), 0),
                                                         QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    });
}

void Tzelkw::DoDelVSP() {
    core_.SetRefreshTimerEnabled(false);
    Guarded([this] {
        TBaseMainTransClass* trans = nullptr;
        if (!core_.CurrBuildIntf() || !core_.CurrBuildIntf()->GetSelectedVSP(trans)) {
            ShowInfoMsg(GetMsgText(QStringLiteral("msg_pleaseselectvsp")));
            return;
        }
        core_.CurrBuildIntf()->DelVSP(trans->VSPInfo());
        // Nothing is chosen after a delete: a second key press must not take the next row.
        ListView1->clearSelection();
    });
    core_.SetRefreshTimerEnabled(true);
}

void Tzelkw::SetMusterWindow(Tmusterw* muster) {
    muster_ = muster;
    // Without a discovery window DoAppendDev has nothing to show, so passing null switches the
    // action off again.
    Action("act_appenddev")->setEnabled(muster_ != nullptr);
    if (!muster_) return;
    // The discovery window opens a console of its own per device, shown modally over it.
    muster_->SetOnTelnet([muster](const QString& ip) {
        Ttelnetw console(muster);
        console.OpenTelnet(ip, 23, true);
        console.exec();
    });
}

void Tzelkw::DoAppendDev() {
    TimerPause pause(core_);
    Guarded([this] {
        TBaseBuildIntf_LV* manager = core_.CurrBuildIntf();
        if (!manager || !muster_) return;
        muster_->ShowModal();
        QStringList lines;
        // The window can be closed without a choice; only am_mapseldev together with lines that
        // could be read leads to new mappings.
        if (muster_->ActMuster() != am_mapseldev || !muster_->GetMapLines(lines)) return;
        AddDiscoveredLines(*manager, lines);
    });
}

// An empty command opens the console for the user; otherwise the command is sent to the device
// after the window is shown. The address is taken from the live state of the chosen mapping, the
// peer it has now, not from its stored settings.
void Tzelkw::DoTelnet(const QString& command) {
    Guarded([&] {
        TBaseMainTransClass* trans = nullptr;
        if (!core_.CurrBuildIntf() || !core_.CurrBuildIntf()->GetSelectedVSP(trans) || !trans) {
            ShowInfoMsg(GetMsgText(QStringLiteral("msg_pleaseselectvsp")));
            return;
        }
        const QString device = trans->LiveInfo().PeerIP;
        telnetw_->OpenTelnet(device, telnetPort, command.isEmpty());
        telnetw_->show();
        telnetw_->raise();
        if (!command.isEmpty()) telnetw_->SendDeviceCommand(command);
    });
}

void Tzelkw::DoTrack() {
    Guarded([this] {
        TBaseMainTransClass* trans = nullptr;
        if (!core_.CurrBuildIntf() || !core_.CurrBuildIntf()->GetSelectedVSP(trans) || !trans) {
            ShowInfoMsg(GetMsgText(QStringLiteral("msg_pleaseselectvsp")));
            return;
        }
        trackw_->Track(core_.CurrBuildIntf(), trans);
    });
}

void Tzelkw::DoShowNoteKeyword() {
    // Proposes the last text searched for in this run, or the keyword in force if there was none.
    // Cancelling leaves both as they were.
    QString keyword = findText_.isEmpty() ? core_.NoteKeyword : findText_;
    if (!askKeyword || !askKeyword(keyword)) return;
    findText_ = keyword;
    SetNoteKeyword(keyword);
}

void Tzelkw::DoStopNoteKeyword() {
    // The stored keyword becomes the find text of this run (empty when it was not used), so
    // that the next start highlights nothing either.
    core_.NoteKeyword.clear();
    IniWriteString(GConfig, kSecGlobalSet, QStringLiteral("notekeyword"), findText_);
    UpdateVSPCounters();
}

void Tzelkw::DoBindApp() {
    TrayIcon1->hide();
    Tbindappw dialog(nullptr);
    dialog.exec();
}

void Tzelkw::DoAbout() {
    Taboutw dialog(this);
    dialog.exec();
}

void Tzelkw::DoSelWorkMode() {
    Guarded([this] {
        if (!ChooseRunMode(GRunMode, DialogRunModeQuestions(this))) return;
        ShowInfoMsg(GetMsgText(QStringLiteral("msg_needrestzelk")));
        if (!IsServiceMode()) close();
    });
}

void Tzelkw::DoHideBg() {
    if (!AskYesNo(GetMsgText(QStringLiteral("msg_hidebg")))) return;
    Guarded([this] { SetIntfMode(im_hidebg); });
}

void Tzelkw::DoCloseZELKW() {
    if (!AskYesNo(GetMsgText(QStringLiteral("msg_exitdelvsp")))) return;
    // The timer is stopped before the close begins; closeEvent switches it on again if the core
    // refuses.
    core_.SetRefreshTimerEnabled(false);
    close();
}

void Tzelkw::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    UpdateVSPCounters();
}

void Tzelkw::closeEvent(QCloseEvent* event) {
    // Set once the shutdown has been done, so a further close event is accepted without saving the
    // layout or cleaning up the core a second time.
    if (closing_) {
        event->accept();
        return;
    }
    core_.SetRefreshTimerEnabled(false);
    // In service mode the core is not asked and the close goes ahead. Otherwise a refusal must
    // leave everything as it was, which is why the layout, hot key and tray icon are touched only
    // after this point.
    if (!IsServiceMode() && !core_.CloseQuery()) {
        // A port is held open (reported): everything keeps running, counters included.
        core_.SetRefreshTimerEnabled(true);
        event->ignore();
        return;
    }
    closing_ = true;
    SaveWindowLayout();
    hotKey_->Unregister();
    TrayIcon1->hide();
    core_.CloseCleanup();
    event->accept();
    // Ends the event loop explicitly. Qt's own quit on the last closed window cannot be relied on
    // here, as the main window may be hidden when it closes.
    QCoreApplication::exit(0);
}

}  // namespace zelk
