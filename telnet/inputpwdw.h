#pragma once
// The password question before a device command: a password field of at most 8 characters,
// OK and Cancel. Not translated. The password lives only in the field and goes with it.
// Created for one use, shown modally; main thread only.

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace zelk {

class Tinputpwdw : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMaxPassword = 8;

    explicit Tinputpwdw(QWidget* parent = nullptr);

    QString Password() const;
    QLineEdit* PasswordEdit() const { return Edit1; }

private:
    QLabel* Label1 = nullptr;
    QLineEdit* Edit1 = nullptr;
    QPushButton* BitBtn1 = nullptr;
    QPushButton* BitBtn2 = nullptr;
};

}  // namespace zelk
