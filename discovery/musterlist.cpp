/*
 * Holds the device table as two containers that change together: the sorted rows, and the set of
 * MAC keys that refuses a second reply from a listed device. Add does all insertion, in the order
 * Qt's model contract asks for; AddAll feeds it a batch, and Clear empties both containers inside
 * one reset. Views pull cell texts through data, which formats them on demand from the stored
 * packets.
 */
#include "discovery/musterlist.h"

#include <algorithm>
#include <cstring>

namespace zelk {

namespace {
// upper_bound passes the new packet first and a stored row second, hence the two parameter types.
// NUL padding puts a name before its own extensions: "AB" sorts ahead of "ABC".
bool NameLess(const TMusterPacket& a, const std::unique_ptr<TMusterPacket>& b) {
    return std::memcmp(a.HostName.data(), b->HostName.data(), a.HostName.size()) < 0;
}
}  // namespace

TMusterList::TMusterList(QObject* parent) : QAbstractTableModel(parent) {
    for (const char* h : {"主机名", "IP地址", "子网掩码", "工作模式", "端口数量", "固件版本", "物理地址"})
        headers_ << QString::fromUtf8(h);
}

int TMusterList::InsertPosition(const TMusterPacket& p) const {
    // After the rows of an equal name: among equal names the first answer stays first.
    return static_cast<int>(std::upper_bound(rows_.begin(), rows_.end(), p, NameLess) - rows_.begin());
}

bool TMusterList::Add(const TMusterPacket& reply) {
    if (Count() >= kMaxDevices || macs_.count(reply.MacKey())) return false;
    const int at = InsertPosition(reply);
    // Views must be told before rows_ changes, and endInsertRows must follow the change; first and
    // last are equal because one row goes in.
    beginInsertRows(QModelIndex(), at, at);
    rows_.insert(rows_.begin() + at, std::make_unique<TMusterPacket>(reply));
    macs_.insert(reply.MacKey());
    endInsertRows();
    return true;
}

int TMusterList::AddAll(const std::vector<TMusterPacket>& replies) {
    // Row by row, so that the view keeps its selection while a burst comes in.
    int added = 0;
    for (const TMusterPacket& r : replies) {
        // A full list refuses every further reply, so the rest of the batch needs no look.
        if (Count() >= kMaxDevices) break;
        if (Add(r)) ++added;
    }
    return added;
}

void TMusterList::Clear() {
    if (rows_.empty()) return;
    beginResetModel();
    rows_.clear();
    macs_.clear();
    endResetModel();
}

QString TMusterList::CellText(const TMusterPacket& p, int column) {
    switch (column) {
    case 0: return DeviceText(p.HostName.data(), p.HostName.size());
    case 1: return IPToStr(p.DevIP);
    case 2: return IPToStr(p.DevMask);
    case 3: return DevModeToStr(p.WorkMode);
    case 4: return QString::number(p.PortCount);
    case 5: return DeviceText(p.FirmwareVer.data(), p.FirmwareVer.size());
    case 6: return MacToStr(p.MacAddr.data(), p.MacAddr.size());
    default: return QString();
    }
}

int TMusterList::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : Count();
}

int TMusterList::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant TMusterList::data(const QModelIndex& index, int role) const {
    // An index kept from before Clear may point past the rows now held.
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= Count()) return QVariant();
    return CellText(*rows_[static_cast<size_t>(index.row())], index.column());
}

QVariant TMusterList::headerData(int section, Qt::Orientation o, int role) const {
    if (o != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= kColumnCount) return QVariant();
    return headers_[section];
}

bool TMusterList::setHeaderData(int section, Qt::Orientation o, const QVariant& value, int role) {
    if (o != Qt::Horizontal || (role != Qt::DisplayRole && role != Qt::EditRole) || section < 0 ||
        section >= kColumnCount)
        return false;
    headers_[section] = value.toString();
    emit headerDataChanged(o, section, section);
    return true;
}

}  // namespace zelk
