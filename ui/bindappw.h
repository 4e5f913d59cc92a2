#pragma once
// The bind dialog: the list of programs started once the mappings are built (section
// "bindapp" of GConfig). Edits stay in the dialog until "save" writes the whole section; closing
// drops them. Shown modally; main thread only.

#include <QDialog>
#include <QStringList>

class QAction;
class QLabel;
class QListWidget;
class QPushButton;

namespace zelk {

class Tbindappw : public QDialog {
    Q_OBJECT
public:
    explicit Tbindappw(QWidget* parent = nullptr);

    // The program paths as the list shows them.
    QStringList Programs() const;

    // The line saved for entry `index`: the language's fmt_bindappitem when it gives a key of
    // its own and the path unchanged, else "App<index>=<path>". `used` holds the keys taken
    // so far (case-folded) and gets this one.
    static QString BindLine(int index, const QString& path, QStringList& used);

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    void SelectExecFile();
    void FinishBind();
    void ClearBind();

    QListWidget* list_;
    QPushButton* cancel_;
};

}  // namespace zelk
