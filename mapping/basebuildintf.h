#pragma once
// Base of the mapping managers: the mapping list format of section VSP (reading, writing, the
// address rules per run mode), the start-up build of all ports with its progress, and the
// virtual operations the list-view and mode managers fill in.
//
// A mapping line is "NAME=endpoint;state;mode" (client and server mode) or
// "NAME=receive endpoint;send endpoint;state;mode" (UDP mode). Notes live in section VSPNOTE,
// the master port's name in section MASTERCOM.
//
// Main thread only. Operations that must abort (a port held open) raise ZelkError after the
// error report; the caller catches it where it can go on.

#include "core/inistore.h"
#include "core/types.h"
#include "mapping/vsplistmodel.h"
#include "transport/basetrans.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

namespace zelk {

// Events of a manager; Sender is the manager (OnAfterAddVSP: the list model), IntfItem the row.
using TIntfEvent = std::function<void(QObject* Sender, TVSPListItem* IntfItem)>;
using TIntfTCPIPEvent = std::function<void(QObject* Sender, TVSPListItem* IntfItem, TTCPIPEventType,
                                           const TEventData& Data, bool& Terminate)>;
using TIntfSerialEvent = std::function<void(QObject* Sender, TVSPListItem* IntfItem, TSerialEventType,
                                            const TEventData& Data, bool& Terminate)>;
using TIntfVSPStateUpdateEvent = std::function<void(QObject* Sender, TVSPListItem* IntfItem, const TVSPInfo& VSPInfo)>;

// One entry of a read mapping list: the raw line and, when it parsed, its record.
struct TVSPListEntry {
    QString Line;
    std::unique_ptr<TVSPInfoClass> Info;
};
using TVSPList = std::vector<TVSPListEntry>;

// Shows the progress of BuildAllVSP while it runs; made only when at least one line parsed.
// The desktop shows a window (Tshowcreateprocw); a run without windows writes lines on stderr.
class TBuildProgress {
public:
    virtual ~TBuildProgress() = default;
    // Called once, before the first port: the number of lines in the list (valid or not).
    virtual void SetAllDevNum(int count) = 0;
    // The next port is being built.
    virtual void ShowCreateProgress(const QString& serialName) = 0;
};

// "dorvek: building 3/10 COM5" on stderr.
class TStderrBuildProgress : public TBuildProgress {
public:
    void SetAllDevNum(int count) override;
    void ShowCreateProgress(const QString& serialName) override;
    int ProcessDev() const { return processDev_; }
    int AllDevNum() const { return allDevNum_; }

private:
    int allDevNum_ = 0;
    int processDev_ = 0;
};

class TBaseBuildIntfClass : public QObject {
    Q_OBJECT
public:
    explicit TBaseBuildIntfClass(QObject* parent = nullptr);
    ~TBaseBuildIntfClass() override;

    bool ActiveIntf() const { return activeIntf_; }

    // The settings file the mapping list is read from and written to (not owned).
    IniStore* GConfig_ini() const { return config_; }
    void SetGConfig_ini(IniStore* store) { config_ = store; }
    QString VSPSec = QStringLiteral("VSP");
    TRunMode Runmode = rm_none;

    TIntfEvent OnAfterAddVSP;
    TIntfSerialEvent OnIntfSerialEvent;
    TIntfTCPIPEvent OnIntfTCPIPEvent;
    TIntfVSPStateUpdateEvent OnIntfVSPStateUpdate;

    // What BuildAllVSP reports its progress to; the default writes on stderr.
    using ProgressFactory = std::function<std::unique_ptr<TBuildProgress>()>;
    void SetProgressFactory(ProgressFactory f) { progressFactory_ = std::move(f); }
    // A line BuildAllVSP does not build: it failed its checks, or it belongs to another run
    // mode. Called once per line per build; the default writes the line and reason on stderr.
    std::function<void(const QString& line, const QString& reason)> OnSkipLine;

    // --- virtual operations; the base behaviour does nothing or fails ---
    virtual void DoIntfTCPIPEvent(TBaseMainTransClass* Sender, TTCPIPEventType type, const TEventData& Data,
                                  bool& Terminate);
    virtual void DoIntfSerialEvent(TBaseMainTransClass* Sender, TSerialEventType type, const TEventData& Data,
                                   bool& Terminate);
    virtual void DoIntfVSPStateUpdate(TBaseMainTransClass* Sender, const TVSPInfo& VSPInfo);
    // One line per port: "NAME-state last-operation\r".
    virtual QString CurrVSPStateStr();
    // The line of `Info` by this manager's layout; false (Line untouched) for an incomplete record.
    virtual bool FormatVSPLine(const TVSPInfo& Info, QString& Line, bool WithName);
    virtual bool SaveAllVSP();
    virtual TVSPListItem* FindVSPItem(const QString& name);
    virtual bool FindVSPByTCPIPName(TBaseMainTransClass*& Trans, const QString& text);
    virtual bool VSPExists(const QString& name);
    virtual bool TCPIPNameExists(const QString& text);
    virtual bool DelVSPItem(TVSPListItem* item, bool RemoveRow);
    virtual bool BuildVSP(TVSPInfo& Info, TVSPListItem*& item);
    // Builds every mapping of this manager's run mode from the list (once, at start).
    virtual void BuildAllVSP();
    virtual void ReleaseAllVSP();
    virtual bool GetSelectedVSP(TBaseMainTransClass*& Trans);
    virtual bool AddVSP(TVSPInfo& Info, bool RestartServer);
    virtual bool DelVSP(const TVSPInfo& Info);
    virtual bool UpdateVSP(const TVSPInfo& OldInfo, TVSPInfo& NewInfo, bool Confirm);
    virtual bool StartTrackVSP(const QString& name, TTrackDataEvent recvHook, TTrackDataEvent sendHook);
    virtual bool StopTrackVSP(const QString& name);

    // --- the mapping list format ---
    // One line "NAME=value" of the mapping section to a record, by this manager's run mode.
    bool ParseVSPLine(const QString& Line, TVSPInfo& Info);
    // Writes one mapping and its note, flushed at once.
    bool SaveVSP(const TVSPInfo& Info);
    // Fills `List` with every line of the mapping section; returns how many parsed.
    int ReadVSPList(TVSPList& List);
    // Frees the parsed records of `List` (the entries stay).
    void FreeVSPList(TVSPList& List);

    // Whether the address and port text pass the rule of `mode` (the mapping dialog uses it too).
    static bool CheckEndpoint(const QString& field, TRunMode mode, QString& address, int& port);

protected:
    // SaveVSP's steps in memory only; the caller flushes.
    bool PutVSP(const TVSPInfo& Info);
    void SetActiveIntf(bool on) { activeIntf_ = on; }
    // True once BuildAllVSP has read the list (the rows then stand for the whole section).
    bool ListLoaded() const { return listLoaded_; }

private:
    IniStore* config_ = nullptr;
    bool activeIntf_ = false;
    bool listLoaded_ = false;
    ProgressFactory progressFactory_;
};

}  // namespace zelk
