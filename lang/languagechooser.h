#pragma once
// The language chooser: lists the language files of the language folder by their INFO name and
// stores the chosen file's name as GlobalSet Global_Language. Runs before any language is
// loaded, so it is not translated. Main thread only.

#include <QDialog>
#include <QStringList>

class QListWidget;
class QPushButton;

namespace zelk {

class TSLanguageW : public QDialog {
    Q_OBJECT
public:
    explicit TSLanguageW(QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Search();
    void Accept();
    // The file name remembered for `info`; empty when none.
    QString FileOf(const QString& info) const;

    QListWidget* list_;        // ListBox1
    QPushButton* ok_;          // BitBtn1
    QStringList files_;        // "INFO=file name" lines, in list order
};

// Shows the chooser modally (StartupHooks::chooseLanguage on the desktop).
void ChooseLanguageInteractively();

}  // namespace zelk
