/*
 * Keeps the rows of the list as separately allocated items in a vector, so item pointers stay
 * valid while rows shift, and reports changes to views through Qt's model signals. Each item
 * stores its own row number, and hashes find items by address, folded caption and data; the
 * methods that add, move or delete rows must keep all of these in step with the vector. Calls that
 * take an item first check through IndexOf that it is still a row. Once a comparator is set, Sort
 * orders the rows once, and Insert and SetCaption then keep that order with SortedPlace.
 */
#include "mapping/vsplistmodel.h"

#include <algorithm>

namespace zelk {

// The number of captions here is also the number of columns: one for the row's caption and six for
// sub-items.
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

// The address is looked up in live_ before row_ is read, so a pointer to a deleted row gives -1
// without being followed.
int TVSPListModel::IndexOf(const TVSPListItem* item) const {
    return item && live_.contains(item) ? item->row_ : -1;
}

// The lists in the hashes are in the order of appending, which need not be row order once a row is
// inserted higher up or moved. The smallest row_ decides instead.
TVSPListItem* TVSPListModel::FirstRow(const QList<TVSPListItem*>& rows) {
    TVSPListItem* first = nullptr;
    for (TVSPListItem* r : rows)
        if (!first || r->row_ < first->row_) first = r;
    return first;
}

// Must follow each shift of items_, starting at the first row whose position changed. Otherwise
// IndexOf returns old numbers.
void TVSPListModel::Renumber(int from) {
    for (size_t i = static_cast<size_t>(std::max(from, 0)); i < items_.size(); ++i) items_[i]->row_ = static_cast<int>(i);
}

void TVSPListModel::IndexCaption(TVSPListItem* item) { byCaption_[item->caption_.toCaseFolded()].append(item); }

// The key is made from the caption the item has now, so this has to run before caption_ changes.
// Lists that become empty are dropped, so old captions do not pile up in the hash.
void TVSPListModel::UnindexCaption(TVSPListItem* item) {
    const QString key = item->caption_.toCaseFolded();
    auto it = byCaption_.find(key);
    if (it == byCaption_.end()) return;
    it->removeOne(item);
    if (it->isEmpty()) byCaption_.erase(it);
}

// Needs compare_ to be set. With rows COM2, COM9, COM09, COM10 and the caption COM009, the equal
// run gives lower 1 and upper 3, so a wanted index of 0 becomes 1 and one of 4 becomes 3.
int TVSPListModel::SortedPlace(const QString& caption, int wanted) const {
    // Binary search for the run of captions equal to this one. An order that is not
    // transitive (numbers by value, text by letters) has no true sorted place; the search
    // still gives one, as the list view of the main window does.
    auto cmp = [&](int row) { return compare_(items_[static_cast<size_t>(row)]->caption_, caption); };
    int lo = 0, hi = Count();
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (cmp(mid) < 0) lo = mid + 1;
        else hi = mid;
    }
    const int lower = lo;
    // Starts from lower, since no row before it can belong to the equal run, and looks for the
    // first row that sorts after the caption.
    hi = Count();
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (cmp(mid) <= 0) lo = mid + 1;
        else hi = mid;
    }
    // std::clamp requires its low bound not to exceed its high bound.
    const int upper = std::max(lo, lower);
    return std::clamp(wanted, lower, upper);
}

TVSPListItem* TVSPListModel::Insert(int index, const QString& caption) {
    // Corrected before the sorted search: -1 then means the end, which puts the row last among
    // equal captions. Left at -1, it would be clamped to the first place.
    if (index < 0 || index > Count()) index = Count();
    if (compare_) index = SortedPlace(caption, index);
    // Qt must be told the final row before items_ changes. The numbering and lookups are updated
    // before endInsertRows, so code that reacts to the signal can already find the new row.
    beginInsertRows(QModelIndex(), index, index);
    auto item = std::make_unique<TVSPListItem>();
    item->caption_ = caption;
    TVSPListItem* raw = item.get();
    items_.insert(items_.begin() + index, std::move(item));
    Renumber(index);
    live_.insert(raw);
    IndexCaption(raw);
    endInsertRows();
    return raw;
}

TVSPListItem* TVSPListModel::FindCaption(const QString& caption) const {
    auto it = byCaption_.constFind(caption.toCaseFolded());
    return it == byCaption_.constEnd() ? nullptr : FirstRow(*it);
}

TVSPListItem* TVSPListModel::FindData(const TBaseMainTransClass* trans) const {
    // Rows without data are not in byData_, so null has no entry to find.
    if (!trans) return nullptr;
    auto it = byData_.constFind(trans);
    return it == byData_.constEnd() ? nullptr : FirstRow(*it);
}

void TVSPListModel::Remove(TVSPListItem* item) {
    const int row = IndexOf(item);
    if (row < 0) return;
    beginRemoveRows(QModelIndex(), row, row);
    // The selection and both lookups are cleared while the item still exists; the erase below
    // frees it, and any entry left behind would dangle.
    if (selected_ == item) selected_ = nullptr;
    UnindexCaption(item);
    SetDataIndex(item, nullptr);
    live_.remove(item);
    items_.erase(items_.begin() + row);
    Renumber(row);
    endRemoveRows();
}

void TVSPListModel::Clear() {
    // Without rows the range below would be 0 to -1, which is not valid for beginRemoveRows.
    if (items_.empty()) return;
    beginRemoveRows(QModelIndex(), 0, Count() - 1);
    selected_ = nullptr;
    items_.clear();
    live_.clear();
    byCaption_.clear();
    byData_.clear();
    endRemoveRows();
}

void TVSPListModel::EmitCell(const TVSPListItem* item, int column) {
    const int row = IndexOf(item);
    // A sub-item can exist without a column to show it. With seven columns, sub-item 6 would be
    // column 7, so its text is stored but nothing is signalled.
    if (row < 0 || column < 0 || column >= columnCount()) return;
    const QModelIndex i = index(row, column);
    emit dataChanged(i, i, {Qt::DisplayRole});
}

void TVSPListModel::SetCaption(TVSPListItem* item, const QString& caption) {
    // This comparison is case-sensitive, so changing "com1" to "COM1" still counts as a rename,
    // although both have the same lookup key.
    if (!Contains(item) || item->caption_ == caption) return;
    UnindexCaption(item);
    item->caption_ = caption;
    IndexCaption(item);
    EmitCell(item, 0);
    if (!compare_) return;
    // A renamed row moves to its place, so the rows stay sorted for the next search.
    const int from = item->row_;
    // The renamed row may be out of order, which would mislead the binary search, so it is taken
    // out during the search. It is then put back, because beginMoveRows has to be called while the
    // rows are still in their old order.
    std::unique_ptr<TVSPListItem> held = std::move(items_[static_cast<size_t>(from)]);
    items_.erase(items_.begin() + from);
    const int to = SortedPlace(caption, from);  // among the other rows
    items_.insert(items_.begin() + from, std::move(held));
    // Qt refuses a move of a row onto its own place, so this case has to leave before
    // beginMoveRows.
    if (to == from) return;
    // SortedPlace counted without the moving row, while Qt counts the target with it. Moving row 0
    // to final row 6 is therefore announced as 7; moving up needs no correction.
    beginMoveRows(QModelIndex(), from, from, QModelIndex(), to > from ? to + 1 : to);
    held = std::move(items_[static_cast<size_t>(from)]);
    items_.erase(items_.begin() + from);
    items_.insert(items_.begin() + to, std::move(held));
    Renumber(std::min(from, to));
    endMoveRows();
}

// The old entry is removed before the new one is added, so setting the same object twice leaves
// one entry. Several rows may share one object.
void TVSPListModel::SetDataIndex(TVSPListItem* item, TBaseMainTransClass* trans) {
    if (item->data_) {
        auto it = byData_.find(item->data_);
        if (it != byData_.end()) {
            it->removeOne(item);
            if (it->isEmpty()) byData_.erase(it);
        }
    }
    item->data_ = trans;
    if (trans) byData_[trans].append(item);
}

// No signal is sent, because no cell shows the data pointer.
void TVSPListModel::SetData(TVSPListItem* item, TBaseMainTransClass* trans) {
    if (!Contains(item)) return;
    SetDataIndex(item, trans);
}

void TVSPListModel::AppendSubItem(TVSPListItem* item, const QString& text) {
    if (!Contains(item)) return;
    item->subItems_.append(text);
    // After the append, the count equals the column of the new text: the first sub-item gives 1,
    // and column 1 shows sub-item 0.
    EmitCell(item, item->SubItemCount());
}

void TVSPListModel::SetSubItem(TVSPListItem* item, int n, const QString& text) {
    if (n < 0 || !Contains(item)) return;
    // Only a sub-item that already exists can count as unchanged. Writing empty text past the end
    // still lengthens the list and signals the cell.
    if (n < item->SubItemCount() && item->subItems_.at(n) == text) return;
    while (item->SubItemCount() <= n) item->subItems_.append(QString());
    item->subItems_[n] = text;
    EmitCell(item, n + 1);
}

// An item that is not a row of this model clears the selection instead of being stored.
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
        // Only a result above 0 swaps, which keeps equal captions in their old order. Since j only
        // falls, the loop ends whatever the comparator returns. COM10, COM2, COM9 turn the order
        // 0,1,2 into 1,2,0.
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
        // order maps new rows to old ones and newRow is its inverse, needed to translate
        // persistent indexes. For the order 1,2,0 the old row 0 gets the new row 2.
        newRow[order[k]] = static_cast<int>(k);
        sorted[k] = std::move(items_[order[k]]);
    }
    // Read after layoutAboutToBeChanged, since views may create persistent indexes in response to
    // that signal.
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    items_ = std::move(sorted);
    Renumber(0);
    for (const QModelIndex& i : before) after << index(newRow[static_cast<size_t>(i.row())], i.column());
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void TVSPListModel::SetColumnCaptions(const QStringList& captions) {
    // The number of columns may change along with the texts, so a full reset is signalled; it also
    // invalidates persistent indexes.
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
    // Only the caption goes. The rows keep all their sub-items, which is why the later columns
    // then show different ones.
    columns_.removeAt(column);
    endRemoveColumns();
}

// Cells have no children, so a valid parent gives 0 here and in columnCount, as Qt expects of a
// table.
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

bool TVSPListModel::setHeaderData(int section, Qt::Orientation orientation, const QVariant& value, int role) {
    if ((role != Qt::DisplayRole && role != Qt::EditRole) || orientation != Qt::Horizontal || section < 0 ||
        section >= columns_.size())
        return false;
    // An unchanged caption also returns true, but SetColumnCaption then sends no signal.
    SetColumnCaption(section, value.toString());
    return true;
}

}  // namespace zelk
