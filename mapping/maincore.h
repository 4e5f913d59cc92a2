#pragma once
// The main window's non-visual core: the current mapping manager by run mode, the start-up
// steps that need no window (clearing leftover ports, building all mappings, bound programs,
// the counter refresh, the note keyword), the contents of the list rows, and the close.
//
// The desktop window shows CurrBuildIntf()->ListView() and adds what is visual; a run without
// windows uses this class as it is. Main thread only.

#include "mapping/basebuildintf_lv.h"

#include <QObject>
#include <QTimer>
#include <functional>

namespace zelk {

// Row order of the main list: every "COM" removed from both captions (case counts); two
// decimal numbers compare by value, anything else as text, letter case ignored.
int ListView1Compare(const QString& caption1, const QString& caption2);

// The manager of `mode`; null for a run mode whose manager is not available.
TBaseBuildIntf_LV* CreateBuildIntf(TRunMode mode, QObject* parent);

class TMainCore : public QObject {
    Q_OBJECT
public:
    // Creates the manager of GRunMode (none when that mode has no manager).
    explicit TMainCore(QObject* parent = nullptr);
    ~TMainCore() override;

    TBaseBuildIntf_LV* CurrBuildIntf() const { return buildIntf_; }

    // The start-up steps without a window, in order: manager settings, list columns by run
    // mode, clearing the leftover virtual ports (Start_restvsp), building all mappings
    // (boot_initvsp; errors are ignored), bound programs, refresh timer, note keyword.
    // False, doing nothing, when the run mode has no manager. `afterBuild` runs between the
    // build and the bound programs (the window applies its start mode there); an error it
    // raises ends the start-up and leaves InitIntf.
    bool InitIntf(const std::function<void()>& afterBuild = {});

    // Close query of a desktop run: releases all mappings; false when that was refused
    // because an application holds a port open (everything keeps running). Once released,
    // later calls (and ReleaseForExit) do nothing.
    bool CloseQuery();
    // The end of a run without windows: releases like CloseQuery; a refusal is reported and
    // whatever can be released still is.
    void ReleaseForExit();
    // After the close: clears the virtual ports when Start_restvsp is on.
    void CloseCleanup();

    // Copies the byte counters of every row into sub-items 2 and 3 (the refresh timer).
    void UpdateVSPCounters();
    // A disabled list (tray mode) is not refreshed.
    void SetListEnabled(bool on) { listEnabled_ = on; }
    bool RefreshTimerActive() const { return timer_.isActive(); }
    int RefreshInterval() const { return timer_.interval(); }
    void SetRefreshTimerEnabled(bool on);

    // The keyword whose rows are highlighted; a row is highlighted when its port's note
    // holds the keyword (case counts).
    QString NoteKeyword;
    bool RowHighlighted(const TVSPListItem* item) const;

    // Writes every change of a row's last-operation text on stderr (a run without windows).
    void SetEchoEvents(bool on) { echo_ = on; }

Q_SIGNALS:
    // UpdateVSPCounters read the counters (the window derives the rates from them).
    void countersUpdated();

public:

    // The handlers of the manager's events (the window's BuildIntf_LV1* handlers).
    void AfterAddVSP(QObject* Sender, TVSPListItem* IntfItem);
    void IntfVSPStateUpdate(QObject* Sender, TVSPListItem* IntfItem, const TVSPInfo& VSPInfo);
    void IntfSerialEvent(QObject* Sender, TVSPListItem* IntfItem, TSerialEventType type, const TEventData& Data,
                         bool& Terminate);
    void IntfTCPIPEvent(QObject* Sender, TVSPListItem* IntfItem, TTCPIPEventType type, const TEventData& Data,
                        bool& Terminate);

private:
    void SetLastOperation(TVSPListItem* item, int subItem, const QString& text);

    TBaseBuildIntf_LV* buildIntf_ = nullptr;
    QTimer timer_;
    bool listEnabled_ = true;
    bool simpIntf_ = false;
    bool echo_ = false;
    bool released_ = false;  // every mapping was released (saved and stopped)
};

}  // namespace zelk
