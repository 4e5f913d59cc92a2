#pragma once
// The discovery window ("musterw"): the devices that answered the last search, a panel to
// change the selected device's IP settings, and the actions to search again (F5), map the
// device's ports, open its Telnet console and close. A view over TMusterCore, which owns the
// listener. Created hidden at start, prepared once, shown modally on demand; closing hides it.
// Main thread only.
//
// For the main window: PrepareMuster() once after creating it (windowed runs only); ShowModal();
// then, when ActMuster() is am_mapseldev, GetMapLines(lines). `onTelnet` opens the Telnet
// console for an address (port 23, with log-in); while it is unset the Telnet action is off.

#include "core/types.h"
#include "discovery/mustercore.h"

#include <QDialog>
#include <functional>

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QTableView;

namespace zelk {

class Tmusterw : public QDialog {
    Q_OBJECT
public:
    explicit Tmusterw(QWidget* parent = nullptr);

    // ActMuster = am_none, the listener opened anew (the search action is off when its port
    // cannot be bound), the captions translated.
    void PrepareMuster();
    // Shows the window modally; ActMuster is am_exit unless the user chose to map a device.
    int ShowModal();
    TActMuster ActMuster() const { return core_->ActMuster; }
    // The mapping lines of the selected device in the process's run mode (GRunMode).
    bool GetMapLines(QStringList& lines);

    void SetOnTelnet(std::function<void(const QString& ip)> onTelnet);

    TMusterCore* Core() const { return core_; }
    QTableView* DeviceView() const { return view_; }
    QAction* Action(const char* name) const;
    // The selected row, -1 for none.
    int SelectedRow() const;

protected:
    void showEvent(QShowEvent* e) override;

private:
    // Opens the listener anew; the search action is on only when it could be bound, and the
    // status line says why not.
    void OpenListener();
    void CreateActions();
    QWidget* CreateConfigPanel();
    void MusterSerialServerExecute();
    void MapDevExecute();
    void TelnetExecute();
    void UpdateIPExecute();

    TMusterCore* core_;
    QTableView* view_;
    QLabel* status_;
    QComboBox* cfgIP_;
    QLineEdit* cfgMask_;
    QLineEdit* cfgGateway_;
    QLineEdit* cfgHostName_;
    QLineEdit* cfgPassword_;
    std::function<void(const QString&)> onTelnet_;
};

}  // namespace zelk
