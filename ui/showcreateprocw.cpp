/*
 * Shows the progress of a build that does not return to an event loop. The setters store their
 * value and end in Refresh, which sets the widgets and then lets the clock decide: a hidden window
 * appears once the build has lasted long enough, a visible one is painted at intervals. Time
 * counts from construction, so any delay between creating the window and the first port is taken
 * as building time.
 */
#include "ui/showcreateprocw.h"

#include "core/msgtext.h"
#include "lang/translateform.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QThread>
#include <QWindow>

namespace zelk {

Tshowcreateprocw::Tshowcreateprocw(QWidget* parent, Clock clock)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      clock_(clock ? std::move(clock) : Clock([] { return QDeadlineTimer::current().deadline(); })),
      bar_(new QProgressBar(this)),
      name_(new QLabel(this)),
      count_(new QLabel(this)),
      remain_(new QLabel(this)) {
    setObjectName(QStringLiteral("showcreateprocw"));
    setWindowTitle(QStringLiteral("正在创建虚拟串口。。。"));
    setModal(false);
    bar_->setObjectName(QStringLiteral("ProgressBar1"));
    bar_->setTextVisible(false);
    name_->setObjectName(QStringLiteral("UI_ShowCurrSerialName"));
    name_->setAlignment(Qt::AlignCenter);
    count_->setObjectName(QStringLiteral("UI_ShowCreateVSPNum"));
    count_->setAlignment(Qt::AlignCenter);
    remain_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    auto* layout = new QGridLayout(this);
    layout->addWidget(bar_, 0, 0, 1, 3);
    layout->addWidget(name_, 1, 0, 1, 3);
    layout->addWidget(count_, 2, 1);
    layout->addWidget(remain_, 2, 2);
    layout->setColumnStretch(0, 1);
    layout->setColumnStretch(2, 1);
    resize(386, 71);

    TranslateForm(this);
    start_ = clock_();
    lastPaint_ = start_;
    Refresh();
}

void Tshowcreateprocw::SetAllDevNum(int count) {
    allDevNum_ = count;
    // With a maximum of 0 the range is empty and QProgressBar shows a busy bar; a negative count
    // is treated alike.
    bar_->setMaximum(count > 0 ? count : 0);
    Refresh();
}

void Tshowcreateprocw::SetProcessDev(int n) {
    processDev_ = n;
    Refresh();
}

void Tshowcreateprocw::ShowCreateProgress(const QString& serialName) {
    ++processDev_;
    currSerialName_ = serialName;
    Refresh();
}

QString Tshowcreateprocw::RemainingText() const { return remain_->text(); }

void Tshowcreateprocw::Refresh() {
    // Label texts are cheap to set; painting is what costs, so that is what is rationed.
    count_->setText(QStringLiteral("%1/%2").arg(processDev_).arg(allDevNum_));
    name_->setText(currSerialName_);
    // QProgressBar ignores a value outside its range, so a count past the maximum is clamped and
    // the bar stays full.
    bar_->setValue(qBound(0, processDev_, bar_->maximum()));
    const qint64 now = clock_();
    if (!isVisible()) {
        if (processDev_ > 0 && now - start_ >= kShowAfterMs) {
            ShowNow();
            Paint(now);
        }
        return;
    }
    if (now - lastPaint_ >= kRepaintEveryMs) Paint(now);
}

void Tshowcreateprocw::ShowNow() {
    show();
    // The window system maps the window through the event queue. Let only that through (no
    // input, sockets or timers: the build is not to be re-entered), bounded in case no window
    // manager answers.
    QElapsedTimer waited;
    waited.start();
    while (!(windowHandle() && windowHandle()->isExposed()) && waited.elapsed() < 200) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers |
                                        QEventLoop::X11ExcludeTimers);
        QThread::msleep(2);
    }
}

void Tshowcreateprocw::Paint(qint64 now) {
    // Ports done so far (the current one is being built) give the rate.
    const int done = processDev_ - 1;
    const qint64 elapsed = now - start_;
    QString remain;
    // One port must be finished, or the division below would be by zero; a count above the total
    // gives no estimate.
    if (done > 0 && elapsed >= kEstimateAfterMs && processDev_ <= allDevNum_) {
        // With 4 of 10 announced after 1200 ms, three are done: 1200 * 7 / 3 = 2800 ms, shown as 3
        // s because the next line rounds up.
        const qint64 leftMs = elapsed * (allDevNum_ - done) / done;
        remain = MsgFmt("fmt_buildremaining", {static_cast<int>((leftMs + 999) / 1000)});
    }
    remain_->setText(remain);
    // repaint() draws at once; update() would wait for an event loop that is not running.
    repaint();
    lastPaint_ = now;
}

}  // namespace zelk
