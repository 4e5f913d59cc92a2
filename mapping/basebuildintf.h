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

// One entry of a read mapping list: the line and, when it parsed, its record.
struct TVSPListEntry {
    QString Line;       // "NAME=value" as parsed
    QString Raw;        // the line as it stands in the file, written back so when not built
    int SectionLine = 0;  // its line number in the section (1: the line after the header)
    QString Why;        // why it did not parse (a message text); empty when it did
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
    // A line BuildAllVSP does not build: it failed its checks, it belongs to another run
    // mode, or its name was taken by an earlier line and not replaced. Called once per line
    // per build; the default shows fmt_vsplineskipped as an information message (one line
    // on stderr in a run without windows). The line stays in the file (SaveAllVSP).
    std::function<void(const QString& line, int sectionLine, const QString& reason)> OnSkipLine;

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
    // Builds every mapping of this manager's run mode from the list (once, at start), inside
    // one VSPortBatch. Lines that get no port are reported (OnSkipLine) and kept for
    // SaveAllVSP. When a port cannot be made for want of file descriptors, that is said once
    // (fmt_vspnofiles) and the rest of the list is kept without trying.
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
    // False with the reason (a message text) in `why` when the line fails a check.
    bool ParseVSPLine(const QString& Line, TVSPInfo& Info, QString* why = nullptr);
    // Writes one mapping and its note, flushed at once. False, after telling the user, when
    // the record is incomplete or the file cannot be written.
    bool SaveVSP(const TVSPInfo& Info);
    // Fills `List` with every line of the mapping section that is no comment, with or without
    // "=", in file order; returns how many parsed.
    int ReadVSPList(TVSPList& List);
    // Frees the parsed records of `List` (the entries stay).
    void FreeVSPList(TVSPList& List);

    // Whether the address and port text pass the rule of `mode` (the mapping dialog uses it too).
    static bool CheckEndpoint(const QString& field, TRunMode mode, QString& address, int& port);

protected:
    // SaveVSP's steps in memory only; the caller flushes.
    bool PutVSP(const TVSPInfo& Info);
    // The note of a mapping in section VSPNOTE, in memory only.
    void PutNote(const TVSPInfo& Info);
    // Writes the settings file; a failure is told to the user (fmt_savevspfalse) and gives false.
    bool FlushMappings();
    void SetActiveIntf(bool on) { activeIntf_ = on; }
    // True once BuildAllVSP has read the list.
    bool ListLoaded() const { return listLoaded_; }
    // True while BuildAllVSP builds the list's lines.
    bool Building() const { return building_; }

    // A line of the section that BuildAllVSP made no row for, and its place among the
    // section's lines; SaveAllVSP writes it back as it stands.
    struct TKeptLine {
        QString Raw;
        int Index = 0;
    };
    const std::vector<TKeptLine>& KeptLines() const { return keptLines_; }

    // What the last AddVSP came to, for BuildAllVSP. Every mode manager reports it: Declined
    // when the user kept the mapping already listed, Failed when the port or its transfer
    // object could not be made, with the errno of the port's creation when known (else 0).
    // `why` says why a mapping got no row at all (its listener could not start).
    enum class TAddOutcome { Built, Declined, Failed };
    void NoteAddOutcome(TAddOutcome outcome, int createErrno = 0, const QString& why = QString()) {
        addOutcome_ = outcome;
        addErrno_ = createErrno;
        addWhy_ = why;
    }

private:
    // Whether the failure just noted came from running out of file descriptors.
    bool AddFailedForDescriptors() const;

    IniStore* config_ = nullptr;
    bool activeIntf_ = false;
    bool listLoaded_ = false;
    bool building_ = false;
    ProgressFactory progressFactory_;
    std::vector<TKeptLine> keptLines_;
    TAddOutcome addOutcome_ = TAddOutcome::Built;
    int addErrno_ = 0;
    QString addWhy_;
};

}  // namespace zelk
