#pragma once
// The about box: a title line (about_label) and the "about" section of the language file.
// Shown modally; main thread only.

#include <QDialog>

class QLabel;
class QPlainTextEdit;

namespace zelk {

class Taboutw : public QDialog {
    Q_OBJECT
public:
    explicit Taboutw(QWidget* parent = nullptr);

    QString TitleText() const;
    QString AboutText() const;

private:
    QLabel* title_;
    QPlainTextEdit* memo_;
};

}  // namespace zelk
