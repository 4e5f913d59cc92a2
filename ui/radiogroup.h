#pragma once
// A titled group of radio buttons, one per entry of `radioItems`, at most one checked.
// The form translator fills the entries through the property; arrow keys move between them.
// Main thread only.

#include <QGroupBox>
#include <QStringList>

class QButtonGroup;
class QVBoxLayout;

namespace zelk {

class TRadioGroup : public QGroupBox {
    Q_OBJECT
    Q_PROPERTY(QStringList radioItems READ radioItems WRITE setRadioItems)
    Q_PROPERTY(int itemIndex READ ItemIndex WRITE SetItemIndex NOTIFY itemIndexChanged)
public:
    explicit TRadioGroup(QWidget* parent = nullptr);

    QStringList radioItems() const { return items_; }
    // Rebuilds the buttons; the checked entry stays when it still exists, else none is.
    void setRadioItems(const QStringList& items);

    // The checked entry, -1 for none. Setting an index outside the entries checks none.
    int ItemIndex() const;
    void SetItemIndex(int index);

signals:
    void itemIndexChanged(int index);

private:
    QStringList items_;
    QButtonGroup* group_;
    QVBoxLayout* layout_;
};

}  // namespace zelk
