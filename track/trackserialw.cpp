/*
 * Shows the traffic of one port in two live views and saves it on request. Track installs hooks
 * that push blocks into a shared feed on worker threads; the feed's wake-up posts OnWake to the
 * window's thread, where a timer spaces the calls to Drain. Drain turns the queued blocks into
 * lines, and ShowLines keeps each line store and its view in step. While paused nothing is taken,
 * so blocks wait in the feed up to its bound. The mapping pointers are set and cleared together
 * and must stay valid while tracking runs.
 */
#include "track/trackserialw.h"

#include "core/msgbox.h"
#include "core/postqueued.h"
#include "core/msgtext.h"
#include "lang/translateform.h"
#include "mapping/basebuildintf.h"
#include "transport/basetrans.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QSpinBox>
#include <QSplitter>
#include <QTextBlock>
#include <QVBoxLayout>
#include <algorithm>

namespace zelk {

namespace {

// A line of the view holds the block's bytes and two texts of about twice its size; this
// keeps a view's memory within reason even for the largest blocks.
constexpr int kMaxBuffSize = 10000;
// Used only during a pause, when no drain refreshes the counts.
constexpr int kCountRefreshMs = 250;

template <typename T>
T* Named(T* w, const char* name) {
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

QPlainTextEdit* MakeView(QWidget* parent, const char* name) {
    auto* view = Named(new QPlainTextEdit(parent), name);
    view->setReadOnly(true);
    // With undo enabled, the document would record every insertion and removal, and memory would
    // grow despite the line limit.
    view->setUndoRedoEnabled(false);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QFont mono = view->font();
    mono.setStyleHint(QFont::Monospace);
    mono.setFamily(QStringLiteral("monospace"));
    view->setFont(mono);
    return view;
}

// Joined without a trailing newline, so that line i of the store is block i of the document.
// ShowLines relies on this when it cuts lines off the end.
QString Shown(const std::deque<TTrackLines::Line>& lines) {
    QStringList out;
    out.reserve(static_cast<qsizetype>(lines.size()));
    for (const auto& l : lines) out << TrackShownText(l.text);
    return out.join(QLatin1Char('\n'));
}

QStringList Texts(const TTrackLines& lines) {
    QStringList out;
    for (const auto& l : lines.Lines()) out << l.text;
    return out;
}

// QSaveFile writes to a temporary file and replaces the target only in commit. If opening, writing
// or committing fails, a file already at `path` keeps its content.
bool WriteWhole(const QString& path, const QByteArray& bytes, QString* error) {
    QSaveFile f(path);
    if (f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.commit()) return true;
    if (error) *error = f.errorString();
    return false;
}

}  // namespace

Ttrackserialw::Ttrackserialw(QWidget* parent) : QWidget(parent, Qt::Window), feed_(std::make_shared<TTrackFeed>()) {
    // The order matters: translation and counts both work on widgets that BuildForm creates. The
    // count text comes last, since it is composed at run time.
    BuildForm();
    TranslateForm(this);
    ShowCounts();

    drainTimer_.setSingleShot(true);
    connect(&drainTimer_, &QTimer::timeout, this, &Ttrackserialw::Drain);
    countTimer_.setInterval(kCountRefreshMs);
    connect(&countTimer_, &QTimer::timeout, this, &Ttrackserialw::ShowCounts);
    // Started here so that OnWake has a valid elapsed time before the first drain.
    sinceDrain_.start();
    // Posted from the worker that queued the first block since the last drain; the feed
    // forgets this before the window goes (destructor), under its own lock.
    feed_->SetWakeUp([this] { PostQueued(this, [this] { OnWake(); }); });
}

// A worker may still hold a hook, and with it the feed, after tracking has stopped. The wake-up
// captures `this`, so it is emptied here; from then on Push refuses blocks.
Ttrackserialw::~Ttrackserialw() {
    if (intf_ && trans_) intf_->StopTrackVSP(trans_->VSPInfo().SerialName);
    feed_->SetWakeUp({});
}

void Ttrackserialw::BuildForm() {
    setObjectName(QStringLiteral("trackserialw"));
    setWindowTitle(QStringLiteral("跟踪串口数据"));

    auto* label1 = Named(new QLabel(QStringLiteral("正在监视虚拟串口："), this), "Label1");
    serialName_ = Named(new QLabel(this), "UI_ShowSerialName");
    QFont bold = serialName_->font();
    bold.setBold(true);
    serialName_->setFont(bold);

    auto* panel = Named(new QWidget(this), "Panel1");
    auto* splitter = Named(new QSplitter(Qt::Vertical, panel), "Splitter1");
    sendBox_ = Named(new QGroupBox(QStringLiteral("虚拟串口发送数据"), splitter), "UI_GBVSPSend");
    sendView_ = MakeView(sendBox_, "UI_ShowSendData");
    recBox_ = Named(new QGroupBox(QStringLiteral("虚拟串口接收数据"), splitter), "UI_GBVSPRec");
    recView_ = MakeView(recBox_, "UI_ShowRecData");
    for (auto [box, view] : {std::pair{sendBox_, sendView_}, std::pair{recBox_, recView_}}) {
        auto* l = new QVBoxLayout(box);
        l->addWidget(view);
        splitter->addWidget(box);
    }
    splitter->setChildrenCollapsible(false);
    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    panelLayout->addWidget(splitter);

    raw_ = Named(new QCheckBox(QStringLiteral("原始数据显示"), this), "UI_Showrawdata");
    pause_ = Named(new QCheckBox(QStringLiteral("暂停显示"), this), "UI_PauseShow");
    auto* label2 = Named(new QLabel(QStringLiteral("缓冲行数："), this), "Label2");
    buffSize_ = Named(new QSpinBox(this), "UI_ShowBuffsize");
    buffSize_->setRange(0, kMaxBuffSize);
    buffSize_->setValue(128);
    label2->setBuddy(buffSize_);
    counts_ = Named(new QLabel(this), "UI_ShowDropped");
    auto* clear = Named(new QPushButton(QStringLiteral("清除缓冲区"), this), "Button1");
    auto* save = Named(new QPushButton(QStringLiteral("保存..."), this), "UI_SaveData");
    auto* done = Named(new QPushButton(QStringLiteral("完成"), this), "BitBtn1");
    done->setDefault(true);

    connect(clear, &QPushButton::clicked, this, [this] {
        ClearViews();
        // Also discards blocks held during a pause and resets the dropped count, so the label has
        // to be refreshed after this.
        feed_->Clear();
        ShowCounts();
    });
    connect(save, &QPushButton::clicked, this, &Ttrackserialw::AskSave);
    connect(done, &QPushButton::clicked, this, &QWidget::close);
    connect(pause_, &QCheckBox::toggled, this, [this](bool paused) {
        if (paused) {
            countTimer_.start();
        } else {
            countTimer_.stop();
            // OnWake ignored the wake-up that came during the pause, and the feed sends no further
            // one until its queue is taken. Without this call the views would stand still after
            // resuming. The box is already unchecked when the signal arrives, so Drain does not
            // return early.
            Drain();
        }
        ShowCounts();
    });

    auto* top = new QHBoxLayout;
    top->addWidget(label1);
    top->addWidget(serialName_, 1);
    auto* options = new QHBoxLayout;
    for (QWidget* w : {static_cast<QWidget*>(raw_), static_cast<QWidget*>(pause_), static_cast<QWidget*>(label2),
                       static_cast<QWidget*>(buffSize_)})
        options->addWidget(w);
    options->addWidget(counts_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    for (QPushButton* b : {clear, save, done}) buttons->addWidget(b);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(panel, 1);
    layout->addLayout(options);
    layout->addLayout(buttons);
    resize(640, 480);
}

bool Ttrackserialw::Track(TBaseBuildIntfClass* intf, TBaseMainTransClass* trans) {
    if (!intf || !trans) return false;
    const QString name = trans->VSPInfo().SerialName;
    // Both ports feeding one pair of views would mix their lines: the earlier one stops.
    if (intf_ && trans_ && (intf_ != intf || trans_ != trans)) StopTracking();
    // The last port's name outlives StopTracking, so reopening the same port continues below its
    // earlier lines' successors, while another port starts with empty views. This comes after
    // StopTracking, whose final drain may still add lines of the old port.
    if (name != lastPort_) {
        ClearViews();
        feed_->Clear();
        ShowCounts();
    }
    // On failure the name and pointers are not updated, so the window does not later try to stop a
    // tracking that never began.
    if (!intf->StartTrackVSP(name, TTrackFeed::RecHook(feed_), TTrackFeed::SendHook(feed_))) return false;
    lastPort_ = name;
    intf_ = intf;
    trans_ = trans;
    serialName_->setText(name);
    show();
    raise();
    activateWindow();
    return true;
}

void Ttrackserialw::StopTracking() {
    // The port's name is read through trans_, so the hooks have to go before the pointers are
    // cleared. On a second call both are null and only the drain remains.
    if (intf_ && trans_) intf_->StopTrackVSP(trans_->VSPInfo().SerialName);
    intf_ = nullptr;
    trans_ = nullptr;
    Drain();  // what came before the hooks went
}

void Ttrackserialw::closeEvent(QCloseEvent* e) {
    StopTracking();
    QWidget::closeEvent(e);
}

// Takes the same path as the hooks, so the feed's bounds and drop count apply here too.
void Ttrackserialw::ShowTrackSendData(const QByteArray& block) {
    feed_->Push(TTrackDir::Send, block.constData(), static_cast<int>(block.size()));
}

void Ttrackserialw::ShowTrackRecData(const QByteArray& block) {
    feed_->Push(TTrackDir::Rec, block.constData(), static_cast<int>(block.size()));
}

void Ttrackserialw::OnWake() {
    // A second wake-up can come while the timer runs, because clearing the feed rearms it.
    // Restarting the timer is unnecessary, as the pending drain takes everything queued by then.
    if (pause_->isChecked() || drainTimer_.isActive()) return;
    // Waits out what is left of the interval since the last drain. If more than kDrainMs has
    // passed, the difference is negative and becomes 0: the first block after a quiet spell is
    // shown without delay.
    drainTimer_.start(static_cast<int>(std::max<qint64>(0, kDrainMs - sinceDrain_.elapsed())));
}

void Ttrackserialw::Drain() {
    if (pause_->isChecked()) return;
    // Drain is also called directly, on resuming and on stopping. A timer still pending would then
    // only find what this call has already taken.
    drainTimer_.stop();
    sinceDrain_.restart();
    const std::vector<TTrackBlock> blocks = feed_->Take();
    ShowCounts();
    if (blocks.empty()) return;

    // Lines beyond the limit would be trimmed at once: only the newest `limit` of each
    // direction are formatted.
    const int limit = buffSize_->value();
    // With a limit of 10, 30 sends and 4 receives: 20 sends are skipped, and for receives 34 - 30
    // - 10 is negative, so none are. The blocks come oldest first, so skipping from the start
    // drops the oldest.
    const auto sends = std::count_if(blocks.begin(), blocks.end(), [](const TTrackBlock& b) { return b.dir == TTrackDir::Send; });
    qsizetype skipSend = std::max<qsizetype>(0, sends - limit);
    qsizetype skipRec = std::max<qsizetype>(0, static_cast<qsizetype>(blocks.size()) - sends - limit);
    const bool raw = raw_->isChecked();
    std::vector<TTrackLines::Line> send, rec;
    for (const TTrackBlock& b : blocks) {
        qsizetype& skip = b.dir == TTrackDir::Send ? skipSend : skipRec;
        if (skip > 0) {
            --skip;
            continue;
        }
        (b.dir == TTrackDir::Send ? send : rec).push_back({TrackLineText(QDateTime::fromMSecsSinceEpoch(b.msecs).time(), b.data, raw), b.data});
    }
    // Both directions are passed on even if one has no new lines, so that a lowered limit trims
    // both views.
    ShowLines(sendLines_, sendView_, std::move(send));
    ShowLines(recLines_, recView_, std::move(rec));
}

// Adds the lines on top of `view` and trims it, as one edit (one repaint).
void Ttrackserialw::ShowLines(TTrackLines& lines, QPlainTextEdit* view, std::vector<TTrackLines::Line> added) {
    const int before = lines.Count();
    QString top;
    // Newest first, each with its own newline, so that the line previously on top starts a new
    // block after the insertion.
    for (auto it = added.rbegin(); it != added.rend(); ++it) top += TrackShownText(it->text) + QLatin1Char('\n');
    const bool adds = !added.empty();
    lines.Insert(std::move(added));
    const int removed = lines.Trim(buffSize_->value());
    if (!adds && removed == 0) return;
    if (lines.Count() == 0) {
        view->clear();
        return;
    }
    // Drain passes no more lines than the limit, so trimming removes only old ones and `top` can
    // be inserted whole. With 30 old lines, one new and a limit of 10, 21 are removed and 9 old
    // ones stay.
    const int keptOld = before - removed;
    if (keptOld <= 0) {
        view->setPlainText(Shown(lines.Lines()));
        return;
    }
    // Every line is one block of the document: the shown text has no line breaks.
    QTextDocument* doc = view->document();
    QTextCursor c(doc);
    c.beginEditBlock();
    if (removed > 0) {
        // Done before the insertion, while block numbers still match the old lines: with 9 kept,
        // block 9 is the first to go. Starting one position earlier takes the preceding line break
        // along, which would otherwise leave an empty last line.
        c.setPosition(doc->findBlockByNumber(keptOld).position() - 1);
        c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        c.removeSelectedText();
    }
    if (adds) {
        c.setPosition(0);
        c.insertText(top);
    }
    c.endEditBlock();
}

// Leaves the feed alone; callers that also want queued blocks gone clear it themselves.
void Ttrackserialw::ClearViews() {
    sendLines_.Clear();
    recLines_.Clear();
    sendView_->clear();
    recView_->clear();
}

void Ttrackserialw::ShowCounts() { counts_->setText(MsgFmt("fmt_trackheld", {Held(), static_cast<qlonglong>(Dropped())})); }

QStringList Ttrackserialw::SendLines() const { return Texts(sendLines_); }
QStringList Ttrackserialw::RecLines() const { return Texts(recLines_); }
// Outside a pause, queued blocks are only waiting for the next drain, so they do not count as
// held.
int Ttrackserialw::Held() const { return pause_->isChecked() ? feed_->Queued() : 0; }
int64_t Ttrackserialw::Dropped() const { return feed_->Dropped(); }

// Uses the escaped text, so a block stays on one line in the file even if its raw form contains
// line breaks.
bool Ttrackserialw::SaveText(const QString& path, QString* error) const {
    const QString text = sendBox_->title() + QLatin1Char('\n') + Shown(sendLines_.Lines()) + QStringLiteral("\n\n") +
                         recBox_->title() + QLatin1Char('\n') + Shown(recLines_.Lines()) + QLatin1Char('\n');
    return WriteWhole(path, text.toUtf8(), error);
}

// Writes the bytes of the lines still in the store, in order of arrival. Blocks already trimmed or
// dropped are missing from the file.
bool Ttrackserialw::SaveRaw(TTrackDir dir, const QString& path, QString* error) const {
    return WriteWhole(path, (dir == TTrackDir::Send ? sendLines_ : recLines_).Bytes(), error);
}

void Ttrackserialw::AskSave() {
    // The order is tied to the indexes tested below: 1 saves the sent bytes, 2 the received bytes,
    // and anything else, including a filter that is not found (-1), the text.
    const QStringList filters = {GetMsgText(QStringLiteral("msg_tracksavetext")),
                                 GetMsgText(QStringLiteral("msg_tracksavesend")),
                                 GetMsgText(QStringLiteral("msg_tracksaverec"))};
    QFileDialog dialog(this);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setNameFilters(filters);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    const QString path = dialog.selectedFiles().constFirst();
    const qsizetype kind = filters.indexOf(dialog.selectedNameFilter());
    QString error;
    const bool ok = kind == 1   ? SaveRaw(TTrackDir::Send, path, &error)
                    : kind == 2 ? SaveRaw(TTrackDir::Rec, path, &error)
                                : SaveText(path, &error);
    if (!ok) ShowErrorMsg(MsgFmt("fmt_tracksavefalse", {path, error}), QStringLiteral("Ttrackserialw"));
}

}  // namespace zelk
