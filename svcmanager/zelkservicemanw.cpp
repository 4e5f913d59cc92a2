/*
 * Shows a small window whose buttons install, start, stop and remove the service through one
 * registry_. The constructor builds and connects the widgets, then a timer asks the registry every
 * second and sets the label. The button handlers leave the label alone, so a change shows at the
 * next tick. Failures go through ReportFailure, except a missing program, which has its own
 * message.
 */
#include "svcmanager/zelkservicemanw.h"

#include "core/msgbox.h"
#include "core/msgtext.h"
#include "lang/translateform.h"
#include "svcmanager/serviceactions.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace zelk {

namespace {

QPushButton* MakeButton(QWidget* form, const char* name, const QString& caption) {
    auto* b = new QPushButton(caption, form);
    b->setObjectName(QLatin1String(name));
    return b;
}

}  // namespace

// The widgets and the timer have the window as parent, so Qt deletes them with it. The captions
// given here stand until TranslateForm replaces them.
TZELKServiceManW::TZELKServiceManW(const QString& root, const QString& programDir, QWidget* parent)
    : QWidget(parent),
      registry_(root),
      programDir_(programDir),
      state_(new QLabel(QStringLiteral("正在取得ZELK服务状态"), this)),
      install_(MakeButton(this, "Button1", QStringLiteral("安装ZELK服务"))),
      start_(MakeButton(this, "Button5", QStringLiteral("启动ZELK服务"))),
      stop_(MakeButton(this, "Button2", QStringLiteral("停止ZELK服务"))),
      remove_(MakeButton(this, "Button3", QStringLiteral("删除ZELK服务"))),
      exit_(MakeButton(this, "Button4", QStringLiteral("退出"))),
      timer_(new QTimer(this)) {
    setObjectName(QStringLiteral("ZELKServiceManW"));
    setWindowTitle(QStringLiteral("ZELK服务管理器"));
    state_->setObjectName(QStringLiteral("UI_ZELKServiceState"));
    state_->setAlignment(Qt::AlignCenter);
    state_->setWordWrap(true);
    QFont bold = state_->font();
    bold.setBold(true);
    state_->setFont(bold);

    auto* buttons = new QGridLayout;
    buttons->addWidget(install_, 0, 0);
    buttons->addWidget(remove_, 0, 1);
    buttons->addWidget(start_, 1, 0);
    buttons->addWidget(stop_, 1, 1);
    buttons->addWidget(exit_, 2, 0, 1, 2);
    auto* layout = new QVBoxLayout(this);
    // The stretch of 1 gives the label the spare height; the buttons keep theirs.
    layout->addWidget(state_, 1);
    layout->addLayout(buttons);

    connect(install_, &QPushButton::clicked, this, &TZELKServiceManW::Install);
    connect(start_, &QPushButton::clicked, this, &TZELKServiceManW::Start);
    connect(stop_, &QPushButton::clicked, this, &TZELKServiceManW::Stop);
    connect(remove_, &QPushButton::clicked, this, &TZELKServiceManW::Remove);
    connect(exit_, &QPushButton::clicked, this, &QWidget::close);
    timer_->setObjectName(QStringLiteral("Timer1"));
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &TZELKServiceManW::RefreshState);
    // The first tick comes after a full interval, so the label keeps its waiting text for about a
    // second.
    timer_->start();

    resize(295, 234);
    // The size is set before this, as centring depends on it. Without a screen the position is
    // left to the platform.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    // Last, when the widgets it translates exist and have their names.
    TranslateForm(this);
}

// Tells whether the service is registered, not whether it runs, so Start and Stop do not change
// the text.
void TZELKServiceManW::RefreshState() {
    state_->setText(GetMsgText(registry_.IsRegistered() ? QStringLiteral("msg_zelkserviceinstalled")
                                                        : QStringLiteral("msg_zelkservicenotinstalled")));
}

// The program is looked for first, so nothing is written when it is missing.
void TZELKServiceManW::Install() {
    const QString program = DorvekBeside(programDir_);
    if (!QFileInfo::exists(program)) {
        ShowErrorMsg(GetMsgText(QStringLiteral("msg_cantfindzelk")), QStringLiteral("TZELKServiceManW"));
        return;
    }
    QString why;
    if (registry_.Register(ManagerServiceUnit(program), &why)) {
        ShowInfoMsg(GetMsgText(QStringLiteral("msg_ZELKServiceInstallsucess")), QStringLiteral("TZELKServiceManW"));
        return;
    }
    ReportFailure("msg_ZELKServiceInstallfalse", why);
}

// Success brings no box, as in Stop and Remove.
void TZELKServiceManW::Start() {
    QString why;
    if (!registry_.Start(&why)) ReportFailure("msg_zelkservicestartfalse", why);
}

void TZELKServiceManW::Stop() {
    QString why;
    if (!registry_.Stop(&why)) ReportFailure("msg_zelkservicestopfalse", why);
}

// A failed stop is not shown; `why` is about the removal.
void TZELKServiceManW::Remove() {
    QString why;
    if (!StopAndRemoveService(registry_, &why)) ReportFailure("msg_zelkserviceremovefalse", why);
}

void TZELKServiceManW::ReportFailure(const char* key, const QString& why) {
    // The system's reason on a line of its own: the user must see why.
    ShowErrorMsg(GetMsgText(QLatin1String(key)) + QLatin1Char('\n') + why, QStringLiteral("TZELKServiceManW"));
}

}  // namespace zelk
