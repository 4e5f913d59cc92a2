/*
 * Presents the mapping rows to a view by reading the row model on demand and changing only what
 * the list needs: byte counts in larger units, a computed rate column and highlight colours. It
 * keeps no copy of the rows, so the row model's signals are repeated here, the "about to" ones
 * before the change and the others after it. Rates take a separate path: SampleRates compares the
 * transports' counters with the last reading, and data() formats what it stored. Rates are keyed
 * by transport object, not by row, so a sort does not disturb them.
 */
#include "ui/listviewmodel.h"

#include "mapping/vsplistmodel.h"
#include "transport/basetrans.h"

#include <QBrush>
#include <QColor>
#include <QSet>

namespace zelk {

namespace {

// Divides by 1024 until the value is below 1024 or the unit is TiB; u stays -1 for plain bytes.
// 1536 takes one step and gives "1.50 KiB", 20480 gives "20.0 KiB", and 2048 TiB stays "2048 TiB"
// because no larger unit follows.
QString Scaled(double value, const char* unit) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    int u = -1;
    while (value >= 1024.0 && u < 3) {
        value /= 1024.0;
        ++u;
    }
    if (u < 0) return QStringLiteral("%1 B%2").arg(qRound64(value)).arg(QLatin1String(unit));
    const int decimals = value < 10 ? 2 : value < 100 ? 1 : 0;
    return QStringLiteral("%1 %2%3").arg(value, 0, 'f', decimals).arg(QLatin1String(kUnits[u]), QLatin1String(unit));
}

}  // namespace

// A negative count is shown as "0 B".
QString FormatByteCount(qint64 bytes) { return Scaled(static_cast<double>(qMax<qint64>(bytes, 0)), ""); }

QString FormatByteRate(double bytesPerSecond) { return Scaled(qMax(bytesPerSecond, 0.0), "/s"); }

TListViewModel::TListViewModel(TVSPListModel* rows, bool counters, QObject* parent)
    : QAbstractTableModel(parent), rows_(rows), counters_(counters),
      rateCaption_(QStringLiteral("速率 (至网络 / 至串口)")) {
    // The row model's changes pass through one to one; only the rate column is added.
    connect(rows_, &QAbstractItemModel::rowsAboutToBeInserted, this,
            [this](const QModelIndex&, int a, int b) { beginInsertRows({}, a, b); });
    connect(rows_, &QAbstractItemModel::rowsInserted, this, [this] { endInsertRows(); });
    connect(rows_, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex&, int a, int b) { beginRemoveRows({}, a, b); });
    connect(rows_, &QAbstractItemModel::rowsRemoved, this, [this] { endRemoveRows(); });
    // Both signals and beginMoveRows use Qt's meaning of the target, the row before which the
    // block lands, so `to` passes unchanged.
    connect(rows_, &QAbstractItemModel::rowsAboutToBeMoved, this,
            [this](const QModelIndex&, int a, int b, const QModelIndex&, int to) {
                beginMoveRows({}, a, b, {}, to);
            });
    connect(rows_, &QAbstractItemModel::rowsMoved, this, [this] { endMoveRows(); });
    connect(rows_, &QAbstractItemModel::modelAboutToBeReset, this, [this] { beginResetModel(); });
    connect(rows_, &QAbstractItemModel::modelReset, this, [this] { endResetModel(); });
    // A re-sort moves rows: the view's persistent indexes (selection, current row) follow
    // their items.
    connect(rows_, &QAbstractItemModel::layoutAboutToBeChanged, this, [this] {
        // Emitted before the list is read: a selection model may create persistent indexes on this
        // signal, and those must be remembered too. The items are looked up now, while the row
        // numbers still have their old meaning.
        emit layoutAboutToBeChanged();
        layoutItems_.clear();
        for (const QModelIndex& i : persistentIndexList()) layoutItems_.append({i, rows_->Item(i.row())});
    });
    connect(rows_, &QAbstractItemModel::layoutChanged, this, [this] {
        for (const auto& [old, item] : std::as_const(layoutItems_)) {
            const int row = rows_->IndexOf(item);
            // An item that is gone makes its indexes invalid instead of leaving them on another
            // item's row.
            changePersistentIndex(old, row < 0 ? QModelIndex() : index(row, old.column()));
        }
        layoutItems_.clear();
        emit layoutChanged();
    });
    // The rate column stands after the row model's columns, so their numbers hold here unchanged.
    connect(rows_, &QAbstractItemModel::columnsAboutToBeRemoved, this,
            [this](const QModelIndex&, int a, int b) { beginRemoveColumns({}, a, b); });
    connect(rows_, &QAbstractItemModel::columnsRemoved, this, [this] { endRemoveColumns(); });
    connect(rows_, &QAbstractItemModel::columnsAboutToBeInserted, this,
            [this](const QModelIndex&, int a, int b) { beginInsertColumns({}, a, b); });
    connect(rows_, &QAbstractItemModel::columnsInserted, this, [this] { endInsertColumns(); });
    // An index belongs to the model that made it, so both corners are rebuilt here. No role list
    // is passed on, which tells the views that any role may have changed.
    connect(rows_, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& a, const QModelIndex& b) { emit dataChanged(index(a.row(), a.column()), index(b.row(), b.column())); });
    connect(rows_, &QAbstractItemModel::headerDataChanged, this, &QAbstractItemModel::headerDataChanged);
}

int TListViewModel::sourceColumns() const { return rows_->columnCount(); }

TVSPListItem* TListViewModel::ItemAt(int row) const { return rows_->Item(row); }

int TListViewModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_->Count(); }

int TListViewModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : sourceColumns() + (counters_ ? 1 : 0);
}

QVariant TListViewModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    TVSPListItem* item = rows_->Item(index.row());
    if (!item) return {};
    // The highlight is decided before the column is looked at, so it covers the rate column as
    // well.
    if (role == Qt::BackgroundRole) {
        if (highlighted_ && highlighted_(item)) return QBrush(QColor(Qt::red));
        return {};
    }
    if (role == Qt::ForegroundRole) {
        if (highlighted_ && highlighted_(item)) return QBrush(QColor(Qt::white));
        return {};
    }
    const int column = index.column();
    if (column == RateColumn()) {
        if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
        // A row whose transport has no reading yet shows an empty cell, not a zero rate.
        const auto it = rates_.constFind(item->Data());
        if (it == rates_.cend() || it->lastMs < 0) return QString();
        return QStringLiteral("%1 / %2").arg(FormatByteRate(it->outPerSec), FormatByteRate(it->inPerSec));
    }
    // The tool tip asks for the display text, because the exact count below is made from it.
    const QVariant value = rows_->data(rows_->index(index.row(), column), role == Qt::ToolTipRole ? Qt::DisplayRole : role);
    if (!isCounterColumn(column)) return value;
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    bool ok = false;
    const qint64 bytes = value.toString().toLongLong(&ok);
    // Text that is not a whole number passes through as the row model gave it.
    if (!ok) return value;
    if (role == Qt::DisplayRole) return FormatByteCount(bytes);
    if (role == Qt::ToolTipRole) {
        // Grouped by thousands, the same for every locale: "102,400 bytes".
        QString digits = QString::number(bytes);
        // Works from the right so that earlier commas do not shift the next position: "1234567"
        // gets one at 4, then one at 1, and becomes "1,234,567".
        for (qsizetype i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, QLatin1Char(','));
        return QStringLiteral("%1 bytes").arg(digits);
    }
    return value;
}

QVariant TListViewModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && section == RateColumn()) {
        return role == Qt::DisplayRole ? QVariant(rateCaption_) : QVariant();
    }
    return rows_->headerData(section, orientation, role);
}

bool TListViewModel::setHeaderData(int section, Qt::Orientation orientation, const QVariant& value, int role) {
    if (orientation != Qt::Horizontal || (role != Qt::EditRole && role != Qt::DisplayRole)) return false;
    if (section == RateColumn()) {
        rateCaption_ = value.toString();
        emit headerDataChanged(orientation, section, section);
        return true;
    }
    if (section < 0 || section >= sourceColumns()) return false;
    rows_->SetColumnCaption(section, value.toString());
    return true;
}

void TListViewModel::SampleRates(qint64 nowMs) {
    if (!counters_) return;
    QSet<const TBaseMainTransClass*> live;
    for (int i = 0; i < rows_->Count(); ++i) {
        const TBaseMainTransClass* trans = rows_->Item(i)->Data();
        if (!trans) continue;
        live.insert(trans);
        Rate& r = rates_[trans];
        const qint64 out = trans->NetOutBytes(), in = trans->SerialOutBytes();
        // The first reading only stores the counters. Later ones divide the growth by the time
        // passed: 10240 bytes more after 2000 ms give 5120 per second, shown as "5.00 KiB/s".
        if (r.lastMs >= 0 && nowMs > r.lastMs) {
            const double seconds = (nowMs - r.lastMs) / 1000.0;
            // A counter that went back (a port rebuilt under the same object) starts again.
            r.outPerSec = out >= r.lastOut ? (out - r.lastOut) / seconds : 0;
            r.inPerSec = in >= r.lastIn ? (in - r.lastIn) / seconds : 0;
        }
        // A call with the same or an earlier time stores nothing, so the next rate is still
        // measured from the last kept reading.
        if (nowMs > r.lastMs) {
            r.lastMs = nowMs;
            r.lastOut = out;
            r.lastIn = in;
        }
    }
    // Transports no longer found in a row lose their entry; one that comes back starts with a
    // first reading again. erase() returns the next iterator, so the loop must not advance it a
    // second time.
    for (auto it = rates_.begin(); it != rates_.end();) it = live.contains(it.key()) ? std::next(it) : rates_.erase(it);
    if (rows_->Count() > 0) emit dataChanged(index(0, RateColumn()), index(rows_->Count() - 1, RateColumn()));
}

void TListViewModel::RefreshAll() {
    if (rows_->Count() > 0) emit dataChanged(index(0, 0), index(rows_->Count() - 1, columnCount() - 1));
}

}  // namespace zelk
