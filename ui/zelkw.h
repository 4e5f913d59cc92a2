#pragma once
// The main window: one row per mapping with its state and byte counters, every user action
// through the menu bar and two pop-up menus, the tray icon, the hot key and the interface
// modes. It holds no mapping logic: the non-visual core (TMainCore) owns the current manager,
// and every mapping action goes to that manager. Main thread only.

#include "core/types.h"
#include "mapping/maincore.h"

#include <QMainWindow>
#include <functional>

class QAction;
class QLabel;
class QMenu;
class QSystemTrayIcon;
class QTableView;

namespace zelk {

class THotKey;
class TListViewModel;
class TVSPInfow;
class Tmusterw;
class Ttelnetw;
class Ttrackserialw;

class Tzelkw : public QMainWindow {
    Q_OBJECT
public:
    explicit Tzelkw(QWidget* parent = nullptr);
    ~Tzelkw() override;

    TBaseBuildIntf_LV* CurrBuildIntf() const { return core_.CurrBuildIntf(); }
    TMainCore& Core() { return core_; }
    TIntfMode CurrIntfMode() const { return currIntfMode_; }
    TListViewModel* ListModel() const { return listModel_; }

    // The start of the window: translation, run-mode layout, manager set-up, leftover ports,
    // the build of all mappings, the start interface mode, bound programs, refresh timer, note
    // keyword. False when an error ended it (shown already): the program then ends.
    bool InitIntf();
    // False when the mode needs the hot key and it cannot be registered (reported).
    bool SetIntfMode(TIntfMode mode);
    void SetupRunModeIntf(TRunMode mode);
    // Counters into the list, rates, repaint (the timer, F5, showing, keyword changes).
    void UpdateVSPCounters();
    // The note keyword: highlights rows whose note holds it; written to the settings file.
    void SetNoteKeyword(const QString& keyword);

    // Replaceable questions, so that tests and the screenshot tool need no human.
    std::function<bool(QString& keyword)> askKeyword;
    // Shows the port mapping dialog modally and gives its result; called again, with the
    // entries kept, after each refusal.
    std::function<int(TVSPInfow& dialog)> execVSPInfo;

    // The actions by object name (tests, screenshots).
    // The discovery window the start made (windowed runs); without one the discovery action
    // stays off. Not owned.
    void SetMusterWindow(Tmusterw* muster);
    Ttelnetw* TelnetWindow() const { return telnetw_; }
    Ttrackserialw* TrackWindow() const { return trackw_; }
    // The devices' console port (23); a test points it at a console of its own.
    int telnetPort = 23;

    // Stores the window's size and column widths ([Window] of the settings file).
    void SaveWindowLayout();

    QAction* Action(const QString& name) const;
    QTableView* ListView() const { return ListView1; }
    QSystemTrayIcon* TrayIcon() const { return TrayIcon1; }
    QMenu* ListMenu() const { return PopupMenu2; }
    QMenu* TrayMenu() const { return PopupMenu1; }

    // Whether the desktop has a notification area; replaceable for tests.
    static std::function<bool()> trayAvailable;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void CreateActions();
    void CreateMenus();
    void CreateList();
    void WireActions();
    void ApplyColumnWidths();
    void FitWidthToColumns();
    // Runs `f`; an aborting error that nobody reported yet is shown.
    void Guarded(const std::function<void()>& f);

    void DoNewVSP();
    void DoUpdateVSP();
    // The mapping dialog is prepared; shows it until its entries are accepted (true, `info`
    // filled) or it is left without OK. Refusals are told and the dialog shown again.
    bool AskVSPInfo(TVSPInfow& dialog, TVSPInfo& info);
    void DoDelVSP();
    void DoShowNoteKeyword();
    void DoStopNoteKeyword();
    void DoBindApp();
    void DoAbout();
    void DoSelWorkMode();
    void DoHideBg();
    void DoCloseZELKW();
    void DoAppendDev();
    // Telnet to the selected mapping's device: `command` sent after the password ("" for an
    // interactive session, which logs in with the management key).
    void DoTelnet(const QString& command);
    void DoTrack();

    TMainCore core_;
    TListViewModel* listModel_ = nullptr;
    QTableView* ListView1 = nullptr;
    QLabel* panel0_ = nullptr;
    QLabel* panel1_ = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QMenu* PopupMenu2 = nullptr;
    QSystemTrayIcon* TrayIcon1 = nullptr;
    THotKey* hotKey_ = nullptr;
    Tmusterw* muster_ = nullptr;
    Ttelnetw* telnetw_ = nullptr;
    Ttrackserialw* trackw_ = nullptr;
    TIntfMode currIntfMode_ = im_none;
    QString findText_;         // the find dialog's current text (empty until used)
    bool closing_ = false;     // the close was accepted: the release ran
};

}  // namespace zelk
