#pragma once
// The list of mappings as a row model: one row per virtual port with a caption (the port
// name), the port's transfer object as data, and sub-items (the columns after the caption).
//
// The managers own the model and change it; views only show it. Rows are addressed by stable
// item pointers (a row's index moves when rows are inserted, removed or sorted). The model
// does not own the items' data: the transfer objects are QObject children of the model only
// so that they die with it, and the managers free them when their row goes. Main thread only.

#include <QAbstractTableModel>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

namespace zelk {

class TBaseMainTransClass;

class TVSPListItem {
public:
    const QString& Caption() const { return caption_; }
    TBaseMainTransClass* Data() const { return data_; }
    const QStringList& SubItems() const { return subItems_; }
    int SubItemCount() const { return static_cast<int>(subItems_.size()); }
    // Empty when the row has no such sub-item.
    QString SubItem(int n) const { return n >= 0 && n < subItems_.size() ? subItems_.at(n) : QString(); }

private:
    friend class TVSPListModel;
    QString caption_;
    TBaseMainTransClass* data_ = nullptr;
    QStringList subItems_;
    int row_ = -1;  // kept by the model
};

class TVSPListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // Orders two captions: negative, 0 or positive.
    using Compare = std::function<int(const QString&, const QString&)>;

    explicit TVSPListModel(QObject* parent = nullptr);
    ~TVSPListModel() override;

    int Count() const { return static_cast<int>(items_.size()); }
    TVSPListItem* Item(int index) const;
    int IndexOf(const TVSPListItem* item) const;   // -1 when not a row of this model
    bool Contains(const TVSPListItem* item) const { return IndexOf(item) >= 0; }

    // A new row with `caption` at `index`; any index outside 0..Count() appends. A sorted
    // model puts it at its place by caption instead, as near `index` as equal captions allow.
    TVSPListItem* Insert(int index, const QString& caption);
    // The first row whose caption equals `caption`, letter case ignored; null when none.
    TVSPListItem* FindCaption(const QString& caption) const;
    // The row whose data is `trans`; null when none.
    TVSPListItem* FindData(const TBaseMainTransClass* trans) const;
    // Deletes the row (not its data).
    void Remove(TVSPListItem* item);
    void Clear();

    void SetCaption(TVSPListItem* item, const QString& caption);
    void SetData(TVSPListItem* item, TBaseMainTransClass* trans);
    void AppendSubItem(TVSPListItem* item, const QString& text);
    // Sets sub-item `n`, adding empty ones up to it; signals only when the text changed.
    void SetSubItem(TVSPListItem* item, int n, const QString& text);

    // The row chosen in the view (GetSelectedVSP); cleared when that row goes.
    TVSPListItem* Selected() const { return selected_; }
    void SetSelected(TVSPListItem* item);

    // Keeps the rows ordered by caption with `cmp`, as the list view of the main window does:
    // sorts the rows once (stable), then places every new or renamed row by binary search,
    // one row signal each. An empty `cmp` stops sorting.
    void SetSortCompare(Compare cmp);

    // Column captions; column 0 shows the caption, column n the sub-item n - 1.
    QStringList ColumnCaptions() const { return columns_; }
    void SetColumnCaptions(const QStringList& captions);
    void SetColumnCaption(int column, const QString& caption);
    // Removes a column; the columns after it move left and show the sub-item before theirs.
    void RemoveColumn(int column);

    // QAbstractItemModel
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    // A horizontal caption (display or edit role) goes to SetColumnCaption: the form
    // translation names columns this way.
    bool setHeaderData(int section, Qt::Orientation orientation, const QVariant& value, int role = Qt::EditRole) override;

private:
    void Sort();
    void EmitCell(const TVSPListItem* item, int column);
    // Where a row captioned `caption` goes in the sorted rows, `wanted` when equal captions
    // leave a choice.
    int SortedPlace(const QString& caption, int wanted) const;
    void Renumber(int from);
    void IndexCaption(TVSPListItem* item);
    void UnindexCaption(TVSPListItem* item);
    void SetDataIndex(TVSPListItem* item, TBaseMainTransClass* trans);
    // The first in row order of rows with an equal key (there are seldom more than one).
    static TVSPListItem* FirstRow(const QList<TVSPListItem*>& rows);

    std::vector<std::unique_ptr<TVSPListItem>> items_;
    // Lookups that stay cheap with thousands of rows: the live rows, rows by folded caption
    // (first row first), rows by data.
    QSet<const TVSPListItem*> live_;
    QHash<QString, QList<TVSPListItem*>> byCaption_;
    QHash<const TBaseMainTransClass*, QList<TVSPListItem*>> byData_;
    QStringList columns_;
    TVSPListItem* selected_ = nullptr;
    Compare compare_;
};

}  // namespace zelk
