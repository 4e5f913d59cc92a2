#pragma once
// The window that shows the start-up build of the mappings. The build runs on the main thread
// without an event loop, so the window paints itself: at most once per kRepaintEveryMs, and
// only once the build has run kShowAfterMs (a quick build never shows it). It shows n/N, the
// port being built and, once there is a basis for it, the time left.
// Not modal; main thread only.

#include "mapping/basebuildintf.h"

#include <QDialog>
#include <QString>
#include <functional>

class QLabel;
class QProgressBar;

namespace zelk {

class Tshowcreateprocw : public QDialog, public TBuildProgress {
    Q_OBJECT
public:
    // Monotonic milliseconds; replaceable so tests decide how long a build takes.
    using Clock = std::function<qint64()>;

    static constexpr qint64 kShowAfterMs = 500;
    static constexpr qint64 kRepaintEveryMs = 50;
    // The time left is estimated from this much building at least.
    static constexpr qint64 kEstimateAfterMs = 1000;

    explicit Tshowcreateprocw(QWidget* parent = nullptr, Clock clock = {});

    // TBuildProgress
    void SetAllDevNum(int count) override;
    void ShowCreateProgress(const QString& serialName) override;

    int AllDevNum() const { return allDevNum_; }
    int ProcessDev() const { return processDev_; }
    void SetProcessDev(int n);
    QString CurrSerialName() const { return currSerialName_; }
    // "about N s left", or empty while there is no estimate.
    QString RemainingText() const;

    QProgressBar* ProgressBar1() const { return bar_; }
    QLabel* UI_ShowCurrSerialName() const { return name_; }
    QLabel* UI_ShowCreateVSPNum() const { return count_; }

private:
    void Refresh();
    void ShowNow();
    void Paint(qint64 now);

    Clock clock_;
    qint64 start_ = 0;
    qint64 lastPaint_ = 0;
    int allDevNum_ = 0;
    int processDev_ = 0;
    QString currSerialName_;
    QProgressBar* bar_;
    QLabel* name_;
    QLabel* count_;
    QLabel* remain_;
};

}  // namespace zelk
