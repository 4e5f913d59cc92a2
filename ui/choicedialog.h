#pragma once
// A question answered by choosing one entry of a radio group and pressing OK: the shape of
// the run-mode and the build-mode dialog. Main thread only.

#include <QDialog>

class QPushButton;

namespace zelk {

class TRadioGroup;

class TChoiceDialog : public QDialog {
    Q_OBJECT
public:
    TRadioGroup* Choices() const { return group_; }
    QPushButton* BitBtn1() const { return ok_; }

protected:
    // The group is named `groupName`, titled `title` and holds `entries`, the first checked;
    // the OK button is "BitBtn1".
    TChoiceDialog(QWidget* parent, Qt::WindowFlags flags, const QString& groupName, const QString& title,
                  const QStringList& entries);
    // Puts the texts of the message `keys` in place of the entries, when the language has
    // them (without a language file every text is empty and the built-in entries stay).
    void UseMessageEntries(const QStringList& keys);
    // The checked entry takes the focus, so that the arrow keys choose at once.
    void showEvent(QShowEvent* event) override;

private:
    TRadioGroup* group_;
    QPushButton* ok_;
};

}  // namespace zelk
