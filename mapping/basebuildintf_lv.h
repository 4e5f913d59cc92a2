#pragma once
// The mapping manager whose ports are the rows of a list model: one row per virtual port, the
// caption its name, the data its transfer object. Everything here is independent of the run
// mode; the mode managers (client, server, UDP) create the transfer objects.
//
// Ownership: the manager owns the model; the transfer objects are children of the model and
// are freed by the manager when their port is removed (DelVSPItem). Main thread only.

#include "core/msgtext.h"
#include "mapping/basebuildintf.h"

#include <QHash>

namespace zelk {

class TBaseBuildIntf_LV : public TBaseBuildIntfClass {
    Q_OBJECT
public:
    explicit TBaseBuildIntf_LV(QObject* parent = nullptr);
    ~TBaseBuildIntf_LV() override;

    TVSPListModel* ListView() const { return listView_; }

    void DoIntfTCPIPEvent(TBaseMainTransClass* Sender, TTCPIPEventType type, const TEventData& Data,
                          bool& Terminate) override;
    void DoIntfSerialEvent(TBaseMainTransClass* Sender, TSerialEventType type, const TEventData& Data,
                           bool& Terminate) override;
    void DoIntfVSPStateUpdate(TBaseMainTransClass* Sender, const TVSPInfo& VSPInfo) override;
    QString CurrVSPStateStr() override;
    // Rewrites the mapping section from the rows, in row order.
    bool SaveAllVSP() override;
    TVSPListItem* FindVSPItem(const QString& name) override;
    bool FindVSPByTCPIPName(TBaseMainTransClass*& Trans, const QString& text) override;
    // Stops and frees the row's port. Raises ZelkError (after the report) while an
    // application holds the port open; false when the port cannot be stopped.
    bool DelVSPItem(TVSPListItem* item, bool RemoveRow) override;
    // Saves the list and stops every port. Raises ZelkError, changing nothing, while an
    // application holds a port open (unless Exit_IgnoreOpenVSP or a service run).
    void ReleaseAllVSP() override;
    bool GetSelectedVSP(TBaseMainTransClass*& Trans) override;
    bool DelVSP(const TVSPInfo& Info) override;
    // Replaces the mapping of OldInfo by NewInfo at the same row. When the new one cannot be
    // built, the old one is built again at its row and the result is false.
    bool UpdateVSP(const TVSPInfo& OldInfo, TVSPInfo& NewInfo, bool Confirm) override;
    bool StartTrackVSP(const QString& name, TTrackDataEvent recvHook, TTrackDataEvent sendHook) override;
    bool StopTrackVSP(const QString& name) override;
    // The server and UDP managers suspend the serial-to-network thread of every port.
    virtual void SuspendAllSTN();

    // The name of the first port an application holds open; false when none, and always false
    // with Exit_IgnoreOpenVSP set or in a service run.
    bool GetOpenVSPName(QString& name);

    // ReleaseAllVSP's work without the open-port refusal: saves, then stops every port it can
    // (a port held open is reported and left running). For a run without windows at its end.
    void ReleaseAllVSPAnyway();

protected:
    // Adds the row of a new port: at Info.ListIndex when that is a row index, else at the
    // end; links row and object and sets Info.ListIndex to the row's index.
    TVSPListItem* AttachRow(TVSPInfo& Info, TBaseMainTransClass* trans);
    // Sends the reports of a new transfer object to this manager's relays.
    template <typename Trans>
    void WireEvents(Trans* trans) {
        trans->OnTCPIPEvent = [this, trans](void*, TTCPIPEventType type, const TEventData& data, bool& terminate) {
            DoIntfTCPIPEvent(trans, type, data, terminate);
        };
        trans->OnSerialEvent = [this, trans](void*, TSerialEventType type, const TEventData& data, bool& terminate) {
            DoIntfSerialEvent(trans, type, data, terminate);
        };
        trans->OnVSPStateUpdate = [this, trans](QObject*, TVSPInfo info) { DoIntfVSPStateUpdate(trans, info); };
    }
    // Gives a new transfer object (owned from here on) its row and starts its port; `item` is
    // the row. False when the row cannot be made (the object is freed) or the port not started.
    bool AttachAndStart(TBaseMainTransClass* trans, TVSPInfo& Info, TVSPListItem*& item);
    // Starts the port of a new row. A port that cannot be created keeps its row, which shows
    // the error (tst_createvspfalse); the result is then false.
    bool StartRowPort(TBaseMainTransClass* trans, TVSPInfo& Info, TVSPListItem* row);

private:
    struct TrackHooks {
        TTrackDataEvent recv, send;
    };

    TVSPListModel* listView_;
    // The hooks of each watched port, by its name (letter case folded): a port made anew under
    // that name (a changed mapping, the old one put back, one deleted and added again) is
    // watched again, until the watcher stops.
    QHash<QString, TrackHooks> tracked_;
    bool rowsChanged_ = false;  // rows were added or removed since start
};

// Reports `text` as an aborting error and raises ZelkError.
[[noreturn]] void AbortWithError(const QString& text, const QString& source);

}  // namespace zelk
