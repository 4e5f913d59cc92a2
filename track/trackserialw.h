#pragma once
// The data tracking window: the blocks one virtual port passes each way, one time-stamped
// line per block (hex or raw), newest on top, each view bounded by UI_ShowBuffsize.
//
// Threads: Track, StopTracking, the views and the saves are for the main thread. The hooks
// Track installs (and ShowTrackSendData/ShowTrackRecData) may be called on any thread: they
// only copy the block into a bounded queue that the window drains at most every 50 ms, so a
// worker never waits for the display. While UI_PauseShow is ticked the queue is not drained:
// it keeps up to TTrackFeed::kMaxBlocks blocks (or kMaxBytes) and counts the rest as dropped.
// One window tracks one port; tracking another stops the first.

#include "mapping/basebuildintf.h"
#include "track/trackfeed.h"
#include "track/tracklines.h"
#include "transport/basetrans.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <memory>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace zelk {

class Ttrackserialw : public QWidget {
    Q_OBJECT
public:
    explicit Ttrackserialw(QWidget* parent = nullptr);
    ~Ttrackserialw() override;

    // Installs the window's hooks on `trans`'s port through `intf` (StartTrackVSP), sets the
    // properties and the port label and shows the window. A port tracked before is stopped
    // first (its lines are cleared when the port differs). False, with nothing tracked, when
    // `intf` does not know the port.
    bool Track(TBaseBuildIntfClass* intf, TBaseMainTransClass* trans);
    // Ends the tracking as closing does (the hooks are removed); the window stays as it is.
    void StopTracking();

    TBaseMainTransClass* MainTransClass() const { return trans_; }
    void SetMainTransClass(TBaseMainTransClass* trans) { trans_ = trans; }
    TBaseBuildIntfClass* CurrBuildIntf() const { return intf_; }
    void SetCurrBuildIntf(TBaseBuildIntfClass* intf) { intf_ = intf; }

    // One block each way; any thread.
    void ShowTrackSendData(const QByteArray& block);
    void ShowTrackRecData(const QByteArray& block);

    // The views' lines as stored (newest first).
    QStringList SendLines() const;
    QStringList RecLines() const;
    // Blocks held while paused, and blocks dropped for want of room since the last clear.
    int Held() const;
    int64_t Dropped() const;

    // The shown lines of both views with their time stamps, as UTF-8 text.
    bool SaveText(const QString& path, QString* error = nullptr) const;
    // The bytes of one view's lines, oldest first.
    bool SaveRaw(TTrackDir dir, const QString& path, QString* error = nullptr) const;

    // How often at most the views take new blocks.
    static constexpr int kDrainMs = 50;

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void BuildForm();
    void OnWake();
    void Drain();
    void ShowLines(TTrackLines& lines, QPlainTextEdit* view, std::vector<TTrackLines::Line> added);
    void ClearViews();
    void ShowCounts();
    void AskSave();

    std::shared_ptr<TTrackFeed> feed_;
    QPointer<TBaseMainTransClass> trans_;
    QPointer<TBaseBuildIntfClass> intf_;
    QString lastPort_;
    TTrackLines sendLines_, recLines_;
    QTimer drainTimer_, countTimer_;
    QElapsedTimer sinceDrain_;

    QLabel* serialName_ = nullptr;
    QGroupBox* sendBox_ = nullptr;
    QGroupBox* recBox_ = nullptr;
    QPlainTextEdit* sendView_ = nullptr;
    QPlainTextEdit* recView_ = nullptr;
    QCheckBox* raw_ = nullptr;
    QCheckBox* pause_ = nullptr;
    QSpinBox* buffSize_ = nullptr;
    QLabel* counts_ = nullptr;
};

}  // namespace zelk
