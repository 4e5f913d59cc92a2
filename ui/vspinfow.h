#pragma once
// The port mapping dialog: the virtual port name, the network endpoint(s) of the run mode and a
// note, turned into a TVSPInfo by the mapping list's address rules. It remembers the last
// client address and port (section "defvalue") whenever it closes. Entries are checked as they
// are typed, with the reason beside the field; OK still leaves the final word to the caller.
// Created for one use, shown modally; main thread only.

#include "core/inistore.h"
#include "core/types.h"

#include <QDialog>
#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;

namespace zelk {

class TVSPInfow : public QDialog {
    Q_OBJECT
public:
    explicit TVSPInfow(QWidget* parent = nullptr);

    IniStore* GConfig() const { return config_; }
    void SetGConfig(IniStore* store) { config_ = store; }
    TRunMode RunMode() const { return runMode_; }
    // Lays the dialog out for `mode`.
    void SetRunMode(TRunMode mode);
    TfrmMode frmMode() const { return frmMode_; }
    // fm_new: the system's ports leave the name lists; fm_edit: the TCP name is fixed.
    void SetfrmMode(TfrmMode mode);
    const TVSPInfo& OldVSPInfo() const { return old_; }

    // Mode lists from section MapMode (the three modes when it has none), name lists from
    // SerialList plus a few free ttyV names, the client address and port from the remembered
    // defaults.
    void FillVSPLists();
    // The entries as a mapping; false when an address, port or mode is not valid. The port
    // name is left to the caller (NameProblem).
    bool ReadVSPInfo(TVSPInfo& Info);
    // Shows `Info` and keeps it as OldVSPInfo; false for an incomplete record.
    bool ShowVSPInfo(const TVSPInfo& Info);
    bool IPorPortChanged() const;
    bool SerialNameChanged() const;

    // The port name of the page in use.
    QString SerialName() const;
    // Why `name` cannot name a new port (empty when it can): not a plain file name, a port of
    // this program already (ownPort), or a device of the system that is not this program's.
    // The mapping's own name in fm_edit is fine.
    QString NameProblem(const QString& name) const;
    // Whether `name` is a port this program serves (the caller's manager); none by default.
    std::function<bool(const QString& name)> ownPort;

    // The reason labels beside the fields (tests).
    QLabel* ReasonLabel(QWidget* field) const;

    // Every close (OK or Cancel) remembers the client address and port in section "defvalue".
    void done(int r) override;

    // How many free ttyV names the name lists propose.
    static constexpr int kFreeNames = 4;

private:
    QWidget* MakeTCPPage();
    QWidget* MakeUDPPage();
    void ArrangeTabOrder();
    QLabel* AddReason(QWidget* field);
    // Every field's reason label from its current entry.
    void Validate();
    QString AddressProblem(const QString& address, int port, TRunMode mode) const;
    // Why a port number is refused (below 1, or below 1000 for UDP); empty when it is not.
    QString PortProblem(int port, TRunMode mode) const;
    void RemoveUsedSerialNames();
    QComboBox* NameList() const;
    QComboBox* ModeList() const;
    int32_t ReadDefault(const QString& key, int32_t def);

    IniStore* config_ = nullptr;
    TRunMode runMode_ = rm_none;
    TfrmMode frmMode_ = fm_new;
    TVSPInfo old_;

    QTabWidget* PageControl1 = nullptr;
    QWidget* TabSheet1 = nullptr;
    QWidget* TabSheet2 = nullptr;
    QLabel* lb_iptype = nullptr;
    QLabel* lb_showporttype = nullptr;
    QComboBox* UISerialName_TCP = nullptr;
    QComboBox* UIMapIP_TCP = nullptr;
    QSpinBox* UIPort_TCP = nullptr;
    QComboBox* UIMapMode_TCP = nullptr;
    QLineEdit* UI_Note = nullptr;
    QComboBox* UISerialName_UDP = nullptr;
    QComboBox* UIRecAddr_UDP = nullptr;
    QSpinBox* UIRecPort_UDP = nullptr;
    QComboBox* UISendAddr_UDP = nullptr;
    QSpinBox* UISendPort_UDP = nullptr;
    QComboBox* UIMapMode_UDP = nullptr;
    QLabel* lb_msg = nullptr;
    QPushButton* BitBtn1 = nullptr;
    QPushButton* BitBtn2 = nullptr;
    QList<QPair<QWidget*, QLabel*>> reasons_;
};

}  // namespace zelk
