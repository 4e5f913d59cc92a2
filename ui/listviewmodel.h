#pragma once
// What the main list shows of the mapping rows: the row model's columns as they are, the byte
// counters in KiB/MiB/GiB with the exact count in the tool tip, a rate column after them
// (bytes per second each way, from two counter readings), and the highlight of rows whose
// note holds the keyword. A view adaptor only: the managers keep changing the row model.
// Main thread only.

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QHash>
#include <QPersistentModelIndex>
#include <QPointer>
#include <functional>

namespace zelk {

class TVSPListModel;
class TVSPListItem;
class TBaseMainTransClass;

// "999 B", "1.5 KiB", "12.0 MiB", "3.21 GiB": three significant figures above a KiB.
QString FormatByteCount(qint64 bytes);
// "0 B/s", "1.5 KiB/s", ...
QString FormatByteRate(double bytesPerSecond);

class TListViewModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // `counters`: whether the rows carry byte counters (sub-items 2 and 3) and so get a rate
    // column; off with SimpIntf.
    TListViewModel(TVSPListModel* rows, bool counters, QObject* parent = nullptr);

    TVSPListModel* Rows() const { return rows_; }
    TVSPListItem* ItemAt(int row) const;
    int RateColumn() const { return counters_ ? sourceColumns() : -1; }

    // Rows highlighted by the note keyword (red background).
    void SetHighlight(std::function<bool(const TVSPListItem*)> highlighted) { highlighted_ = std::move(highlighted); }
    // Takes a reading of every row's counters and updates the rates (the refresh timer).
    // `nowMs` is a monotonic time in milliseconds.
    void SampleRates(qint64 nowMs);
    // Repaints every row (highlight or counters changed).
    void RefreshAll();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool setHeaderData(int section, Qt::Orientation orientation, const QVariant& value,
                       int role = Qt::EditRole) override;

private:
    struct Rate {
        qint64 lastMs = -1;
        qint64 lastOut = 0, lastIn = 0;  // port->network, network->port
        double outPerSec = 0, inPerSec = 0;
    };
    int sourceColumns() const;
    bool isCounterColumn(int column) const { return counters_ && (column == 3 || column == 4); }

    TVSPListModel* rows_;
    bool counters_;
    QString rateCaption_;
    std::function<bool(const TVSPListItem*)> highlighted_;
    QHash<const TBaseMainTransClass*, Rate> rates_;
    QList<QPair<QPersistentModelIndex, TVSPListItem*>> layoutItems_;
};

}  // namespace zelk
