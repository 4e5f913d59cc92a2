#include "mapping/vsplistmodel.h"

#include <algorithm>

namespace zelk {

TVSPListModel::TVSPListModel(QObject* parent) : QAbstractTableModel(parent) {
    // Built-in captions of the main list; the form translation replaces them.
    columns_ = {QStringLiteral("虚拟串口"),          QStringLiteral("远程IP地址"),
                QStringLiteral("运行状态"),          QStringLiteral("串口->网络(字节)"),
                QStringLiteral("网络->串口(字节)"), QStringLiteral("最后一次操作"),
                QStringLiteral("备注")};
}

TVSPListModel::~TVSPListModel() = default;

TVSPListItem* TVSPListModel::Item(int index) const {
    return index >= 0 && index < Count() ? items_[static_cast<size_t>(index)].get() : nullptr;
}

int TVSPListModel::IndexOf(const TVSPListItem* item) const {
    if (!item) return -1;
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].get() == item) return static_cast<int>(i);
    return -1;
}

TVSPListItem* TVSPListModel::Insert(int index, const QString& caption) {
    if (index < 0 || index > Count()) index = Count();
    beginInsertRows(QModelIndex(), index, index);
    auto item = std::make_unique<TVSPListItem>();
    item->caption_ = caption;
    TVSPListItem* raw = item.get();
    items_.insert(items_.begin() + index, std::move(item));
    endInsertRows();
    return raw;
}

TVSPListItem* TVSPListModel::FindCaption(const QString& caption) const {
    for (const auto& it : items_)
        if (it->caption_.compare(caption, Qt::CaseInsensitive) == 0) return it.get();
    return nullptr;
}

TVSPListItem* TVSPListModel::FindData(const TBaseMainTransClass* trans) const {
    if (!trans) return nullptr;
    for (const auto& it : items_)
        if (it->data_ == trans) return it.get();
    return nullptr;
}

void TVSPListModel::Remove(TVSPListItem* item) {
    const int row = IndexOf(item);
    if (row < 0) return;
    beginRemoveRows(QModelIndex(), row, row);
    if (selected_ == item) selected_ = nullptr;
    items_.erase(items_.begin() + row);
    endRemoveRows();
}

void TVSPListModel::Clear() {
    if (items_.empty()) return;
    beginRemoveRows(QModelIndex(), 0, Count() - 1);
    selected_ = nullptr;
    items_.clear();
    endRemoveRows();
}

void TVSPListModel::EmitCell(const TVSPListItem* item, int column) {
    const int row = IndexOf(item);
    if (row < 0 || column < 0 || column >= columnCount()) return;
    const QModelIndex i = index(row, column);
    emit dataChanged(i, i, {Qt::DisplayRole});
}

void TVSPListModel::SetCaption(TVSPListItem* item, const QString& caption) {
    if (!Contains(item) || item->caption_ == caption) return;
    item->caption_ = caption;
    EmitCell(item, 0);
}

void TVSPListModel::SetData(TVSPListItem* item, TBaseMainTransClass* trans) {
    if (!Contains(item)) return;
    item->data_ = trans;
    if (compare_) Sort();
}

void TVSPListModel::AppendSubItem(TVSPListItem* item, const QString& text) {
    if (!Contains(item)) return;
    item->subItems_.append(text);
    EmitCell(item, item->SubItemCount());
}

void TVSPListModel::SetSubItem(TVSPListItem* item, int n, const QString& text) {
    if (n < 0 || !Contains(item)) return;
    if (n < item->SubItemCount() && item->subItems_.at(n) == text) return;
    while (item->SubItemCount() <= n) item->subItems_.append(QString());
    item->subItems_[n] = text;
    EmitCell(item, n + 1);
}

void TVSPListModel::SetSelected(TVSPListItem* item) { selected_ = Contains(item) ? item : nullptr; }

void TVSPListModel::SetSortCompare(Compare cmp) {
    compare_ = std::move(cmp);
    if (compare_) Sort();
}

void TVSPListModel::Sort() {
    // Insertion sort over row numbers: stable, quick on a list that is nearly in order, and
    // safe with any comparison (the caption order of the main list mixes numbers and text,
    // which is not transitive for every set of names).
    std::vector<size_t> order(items_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    bool moved = false;
    for (size_t i = 1; i < order.size(); ++i) {
        for (size_t j = i; j > 0 && compare_(items_[order[j - 1]]->caption_, items_[order[j]]->caption_) > 0; --j) {
            std::swap(order[j - 1], order[j]);
            moved = true;
        }
    }
    if (!moved) return;

    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<int> newRow(items_.size());
    std::vector<std::unique_ptr<TVSPListItem>> sorted(items_.size());
    for (size_t k = 0; k < order.size(); ++k) {
        newRow[order[k]] = static_cast<int>(k);
        sorted[k] = std::move(items_[order[k]]);
    }
    items_ = std::move(sorted);
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    for (const QModelIndex& i : before) after << index(newRow[static_cast<size_t>(i.row())], i.column());
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void TVSPListModel::SetColumnCaptions(const QStringList& captions) {
    beginResetModel();
    columns_ = captions;
    endResetModel();
}

void TVSPListModel::SetColumnCaption(int column, const QString& caption) {
    if (column < 0 || column >= columns_.size() || columns_.at(column) == caption) return;
    columns_[column] = caption;
    emit headerDataChanged(Qt::Horizontal, column, column);
}

void TVSPListModel::RemoveColumn(int column) {
    if (column < 0 || column >= columns_.size()) return;
    beginRemoveColumns(QModelIndex(), column, column);
    columns_.removeAt(column);
    endRemoveColumns();
}

int TVSPListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Count(); }

int TVSPListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant TVSPListModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    const TVSPListItem* item = Item(index.row());
    if (!item || index.column() >= columnCount()) return {};
    return index.column() == 0 ? item->caption_ : item->SubItem(index.column() - 1);
}

QVariant TVSPListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section < 0 || section >= columns_.size())
        return {};
    return columns_.at(section);
}

}  // namespace zelk
