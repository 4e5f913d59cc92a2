#pragma once
// The list of devices that answered since the last search, as a row model for the window:
// one row per device (the first reply of each MAC), kept sorted by the 12 host-name bytes
// compared as unsigned bytes, each row holding its own copy of the reply. Main thread only.

#include "discovery/musterpacket.h"

#include <QAbstractTableModel>
#include <memory>
#include <unordered_set>
#include <vector>

namespace zelk {

class TMusterList : public QAbstractTableModel {
    Q_OBJECT
public:
    // A flood of distinct devices cannot grow the list without end: later ones are not listed.
    static constexpr int kMaxDevices = 1024;
    static constexpr int kColumnCount = 7;

    explicit TMusterList(QObject* parent = nullptr);

    // Lists `reply`; false when its MAC is listed already or the list is full.
    bool Add(const TMusterPacket& reply);
    // Adds many at once with one model update: the count of rows added.
    int AddAll(const std::vector<TMusterPacket>& replies);
    void Clear();
    int Count() const { return static_cast<int>(rows_.size()); }
    const TMusterPacket& Device(int row) const { return *rows_.at(static_cast<size_t>(row)); }

    // Texts of a row as the columns show them: host name, IP, mask, work mode, port count,
    // firmware, MAC.
    static QString CellText(const TMusterPacket& p, int column);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;
    bool setHeaderData(int section, Qt::Orientation o, const QVariant& value, int role) override;

private:
    int InsertPosition(const TMusterPacket& p) const;

    std::vector<std::unique_ptr<TMusterPacket>> rows_;  // a row's copy moves with it cheaply
    std::unordered_set<uint64_t> macs_;
    QStringList headers_;
};

}  // namespace zelk
