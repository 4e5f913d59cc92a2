#include "mapping/basebuildintf.h"

#include "core/error.h"
#include "core/fdlimit.h"
#include "core/msgbox.h"
#include "core/msgtext.h"
#include "core/settings.h"
#include "core/strutils.h"
#include "net/sockets.h"
#include "vsport/vsport.h"

#include <QHash>

#include <cstdio>

namespace zelk {

namespace {

const QString kSecVSPNote = QStringLiteral("VSPNOTE");
const QString kSecMasterCom = QStringLiteral("MASTERCOM");
constexpr int32_t kDefSynCmdPort = 6100;
constexpr int32_t kDefUDPSendPort = 7101;
// Descriptors one mapping holds at most (its port, the wake-ups of its workers, its socket);
// fewer free than this after a failed port means the process has run out.
constexpr int64_t kDescriptorsPerPort = 8;
const QString kSource = QStringLiteral("TBaseBuildIntfClass");

// ParseIPPort's address modes: any host text, a listening address, a UDP address.
int AddressModeOf(TRunMode mode) {
    switch (mode) {
    case rm_master: return 5;
    case rm_slave: return 1;
    default: return 4;
    }
}

void StderrLine(const QString& text) {
    std::fprintf(stderr, "dorvek: %s\n", qPrintable(text));
    std::fflush(stderr);
}

}  // namespace

void TStderrBuildProgress::SetAllDevNum(int count) {
    allDevNum_ = count;
    processDev_ = 0;
}

void TStderrBuildProgress::ShowCreateProgress(const QString& serialName) {
    ++processDev_;
    StderrLine(QStringLiteral("building %1/%2 %3").arg(processDev_).arg(allDevNum_).arg(serialName));
}

TBaseBuildIntfClass::TBaseBuildIntfClass(QObject* parent) : QObject(parent) {
    progressFactory_ = [] { return std::make_unique<TStderrBuildProgress>(); };
    OnSkipLine = [](const QString& line, int sectionLine, const QString& reason) {
        ShowInfoMsg(MsgFmt("fmt_vsplineskipped", {sectionLine, reason, line}), kSource);
    };
}

TBaseBuildIntfClass::~TBaseBuildIntfClass() = default;

// --- base behaviour of the virtual operations ---

void TBaseBuildIntfClass::DoIntfTCPIPEvent(TBaseMainTransClass*, TTCPIPEventType, const TEventData&, bool&) {}
void TBaseBuildIntfClass::DoIntfSerialEvent(TBaseMainTransClass*, TSerialEventType, const TEventData&, bool&) {}
void TBaseBuildIntfClass::DoIntfVSPStateUpdate(TBaseMainTransClass*, const TVSPInfo&) {}
QString TBaseBuildIntfClass::CurrVSPStateStr() { return {}; }
bool TBaseBuildIntfClass::SaveAllVSP() { return false; }
TVSPListItem* TBaseBuildIntfClass::FindVSPItem(const QString&) { return nullptr; }
bool TBaseBuildIntfClass::FindVSPByTCPIPName(TBaseMainTransClass*&, const QString&) { return false; }
bool TBaseBuildIntfClass::VSPExists(const QString& name) { return FindVSPItem(name) != nullptr; }

bool TBaseBuildIntfClass::TCPIPNameExists(const QString& text) {
    TBaseMainTransClass* trans = nullptr;
    return FindVSPByTCPIPName(trans, text);
}

bool TBaseBuildIntfClass::DelVSPItem(TVSPListItem*, bool) { return true; }
bool TBaseBuildIntfClass::BuildVSP(TVSPInfo&, TVSPListItem*&) { return false; }
void TBaseBuildIntfClass::ReleaseAllVSP() { activeIntf_ = false; }
bool TBaseBuildIntfClass::GetSelectedVSP(TBaseMainTransClass*&) { return false; }
bool TBaseBuildIntfClass::AddVSP(TVSPInfo&, bool) { return false; }
bool TBaseBuildIntfClass::DelVSP(const TVSPInfo&) { return true; }
bool TBaseBuildIntfClass::UpdateVSP(const TVSPInfo&, TVSPInfo&, bool) { return false; }
bool TBaseBuildIntfClass::StartTrackVSP(const QString&, TTrackDataEvent, TTrackDataEvent) { return false; }
bool TBaseBuildIntfClass::StopTrackVSP(const QString&) { return false; }

// --- the mapping list format ---

bool TBaseBuildIntfClass::CheckEndpoint(const QString& field, TRunMode mode, QString& address, int& port) {
    if (mode == rm_none) return false;
    if (!ParseIPPort(field, address, port, AddressModeOf(mode))) return false;
    // A quoted host may hold the separators and quotes of the mapping line, which the line
    // cannot hold again: once saved, the mapping would not load back.
    for (QChar c : address)
        if (c.unicode() < ' ' || QStringLiteral(":;\"'=").contains(c)) {
            address.clear();
            port = 0;
            return false;
        }
    return true;
}

bool TBaseBuildIntfClass::ParseVSPLine(const QString& Line, TVSPInfo& Info, QString* why) {
    auto fail = [why](const QString& reason) {
        if (why) *why = reason;
        return false;
    };
    QString name, value;
    SplitNameValue(Line, name, value, QLatin1Char('='));
    if (name.isEmpty()) return fail(MsgFmt("msg_vspline_noname"));
    if (value.isEmpty())
        return fail(MsgFmt(Line.contains(QLatin1Char('=')) ? "msg_vspline_novalue" : "msg_vspline_noequals"));
    // The name is all of the text before "=": a control character inside would end it early
    // and leave the rest to be read as the value. (Leading ones are skipped by the split.)
    const qsizetype eq = Line.indexOf(QLatin1Char('='));
    qsizetype start = 0;
    while (start < eq && Line[start].unicode() < '!') ++start;
    if (eq > start && Line[start] != QLatin1Char('"') && Line.mid(start, eq - start) != name)
        return fail(MsgFmt("msg_vspline_ctrlname"));

    QStringList fields;
    SplitFields(value, fields, QLatin1Char(';'), QLatin1Char(' '), true);
    int want = 0;
    switch (Runmode) {
    case rm_master:
    case rm_slave: want = 3; break;
    case rm_udpb: want = 4; break;
    default: return fail(MsgFmt("msg_vspline_norunmode"));
    }
    if (fields.size() != want) return fail(MsgFmt("fmt_vspline_fieldcount", {fields.size(), want}));

    QString addr, sendAddr;
    int port = 0, sendPort = 0;
    if (!CheckEndpoint(fields.at(0), Runmode, addr, port))
        return fail(MsgFmt("fmt_vspline_endpoint", {fields.at(0).trimmed()}));
    if (Runmode == rm_udpb && !CheckEndpoint(fields.at(1), Runmode, sendAddr, sendPort))
        return fail(MsgFmt("fmt_vspline_endpoint", {fields.at(1).trimmed()}));
    TRunMode mapMode = rm_none;
    if (!TextToRunMode(fields.last(), mapMode)) return fail(MsgFmt("fmt_vspline_mode", {fields.last()}));

    ResetVSPInfo(Info);
    int32_t synCmdPort = kDefSynCmdPort;
    try {
        IniReadInteger(config_, kSecGlobalSet, QStringLiteral("Syn_CmdPort"), true, kDefSynCmdPort, synCmdPort);
    } catch (const ZelkError&) {
        // The default stands when it cannot be written back.
    }
    Info.SynCmdPort = synCmdPort;
    Info.SerialName = name;
    Info.IPAddr = addr;
    Info.Port = port;
    if (Runmode == rm_udpb) {
        Info.SendAddr = sendAddr;
        Info.SendPort = sendPort;
    } else {
        Info.SendAddr = QStringLiteral("255.255.255.255");
        Info.SendPort = kDefUDPSendPort;
    }
    Info.MapMode = mapMode;
    Info.BootActive = TextToActive(fields.at(want - 2));

    QString text;
    Info.IsMasterCom = config_ && config_->ReadString(kSecMasterCom, QStringLiteral("MASTERCOM"), text) && text == name;
    text.clear();
    if (config_) config_->ReadString(kSecVSPNote, name, text);
    Info.Note = text;
    return true;
}

bool TBaseBuildIntfClass::FormatVSPLine(const TVSPInfo& Info, QString& Line, bool WithName) {
    QString modeText;
    if (Info.SerialName.isEmpty() || Info.IPAddr.isEmpty() || !RunModeToText(Info.MapMode, modeText)) return false;
    const QString state = ActiveToText(Info.BootActive);
    // One arg() call: a "%1" inside a host text must not be filled in by the next one.
    const QString endpoint = QStringLiteral("%1:%2").arg(Info.IPAddr, QString::number(Info.Port));
    QStringList parts;
    switch (Runmode) {
    case rm_master:
    case rm_slave: parts = {endpoint, state, modeText}; break;
    case rm_udpb:
        parts = {endpoint, QStringLiteral("%1:%2").arg(Info.SendAddr, QString::number(Info.SendPort)), state, modeText};
        break;
    default: return false;
    }
    const QString value = parts.join(QLatin1Char(';'));
    Line = WithName ? Info.SerialName + QLatin1Char('=') + value : value;
    return true;
}

bool TBaseBuildIntfClass::PutVSP(const TVSPInfo& Info) {
    QString value;
    if (!config_ || !FormatVSPLine(Info, value, false)) return false;
    config_->DeleteKey(VSPSec, Info.SerialName);
    config_->WriteString(VSPSec, Info.SerialName, value);
    PutNote(Info);
    return true;
}

void TBaseBuildIntfClass::PutNote(const TVSPInfo& Info) {
    config_->DeleteKey(kSecVSPNote, Info.SerialName);
    if (!Info.Note.isEmpty()) config_->WriteString(kSecVSPNote, Info.SerialName, Info.Note);
}

bool TBaseBuildIntfClass::FlushMappings() {
    QString why;
    if (config_->Flush(&why)) return true;
    ShowErrorMsg(MsgFmt("fmt_savevspfalse", {config_->path(), why}), kSource);
    return false;
}

bool TBaseBuildIntfClass::SaveVSP(const TVSPInfo& Info) {
    if (!PutVSP(Info)) return false;
    // The steps go to disk together: one replacement of the file instead of four.
    return FlushMappings();
}

int TBaseBuildIntfClass::ReadVSPList(TVSPList& List) {
    List.clear();
    if (!config_) return 0;
    int parsed = 0;
    for (const IniStore::ContentLine& line : config_->SectionContent(VSPSec)) {
        TVSPListEntry entry;
        entry.Line = line.text;
        entry.Raw = line.raw;
        entry.SectionLine = line.line;
        TVSPInfo info;
        if (ParseVSPLine(line.text, info, &entry.Why)) {
            entry.Info = std::make_unique<TVSPInfoClass>();
            entry.Info->VSPInfo = info;
            ++parsed;
        }
        List.push_back(std::move(entry));
    }
    return parsed;
}

void TBaseBuildIntfClass::FreeVSPList(TVSPList& List) {
    for (auto& entry : List) entry.Info.reset();
}

bool TBaseBuildIntfClass::AddFailedForDescriptors() const {
    if (addOutcome_ != TAddOutcome::Failed) return false;
    if (addErrno_ != 0) return IsOutOfDescriptors(addErrno_);
    // The cause is not known: a port with its object needs a handful of descriptors.
    const int64_t free = FreeDescriptors();
    return free >= 0 && free < kDescriptorsPerPort;
}

void TBaseBuildIntfClass::BuildAllVSP() {
    int32_t synCmdPort = kDefSynCmdPort;
    try {
        IniReadInteger(config_, kSecGlobalSet, QStringLiteral("Syn_CmdPort"), true, kDefSynCmdPort, synCmdPort);
    } catch (const ZelkError&) {
    }
    TVSPList list;
    const int parsed = ReadVSPList(list);
    listLoaded_ = true;
    keptLines_.clear();
    QString runModeText;
    RunModeToText(Runmode, runModeText);
    // A line without a port stays in the file at its place; the user is told why once.
    auto keep = [this](size_t index, const TVSPListEntry& entry, const QString& reason) {
        keptLines_.push_back({entry.Raw, static_cast<int>(index)});
        if (!reason.isEmpty() && OnSkipLine) OnSkipLine(entry.Raw, entry.SectionLine, reason);
    };
    if (parsed == 0) {
        for (size_t i = 0; i < list.size(); ++i) keep(i, list[i], list[i].Why);
        return;
    }
    // Every port of the build goes into the link registry in one write.
    VSPortBatch batch;
    std::unique_ptr<TBuildProgress> progress = progressFactory_ ? progressFactory_() : nullptr;
    if (progress) progress->SetAllDevNum(static_cast<int>(list.size()));
    QHash<QString, int> rowLine;  // folded port name -> line of the section its row came from
    building_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{building_};
    bool outOfDescriptors = false;
    for (size_t i = 0; i < list.size(); ++i) {
        TVSPListEntry& entry = list[i];
        if (!entry.Info) {
            keep(i, entry, entry.Why);
            continue;
        }
        TVSPInfo& info = entry.Info->VSPInfo;
        if (progress) progress->ShowCreateProgress(info.SerialName);
        if (info.MapMode != Runmode) {
            QString mode;
            RunModeToText(info.MapMode, mode);
            keep(i, entry, MsgFmt("fmt_vspline_othermode", {mode, runModeText}));
            continue;
        }
        if (outOfDescriptors) {
            keep(i, entry, QString());  // said once, below
            continue;
        }
        const QString key = info.SerialName.toCaseFolded();
        NoteAddOutcome(TAddOutcome::Failed);
        bool built = false;
        try {
            // The UDP manager activates its server once after the loop.
            built = AddVSP(info, Runmode == rm_master);
        } catch (const std::exception&) {
            // A port that fails does not stop the others; it was reported where it failed.
        }
        if (!built && addOutcome_ == TAddOutcome::Declined) {
            keep(i, entry, MsgFmt("fmt_vspline_duplicate", {info.SerialName, rowLine.value(key)}));
            continue;
        }
        const bool hasRow = FindVSPItem(info.SerialName) != nullptr;
        if (hasRow) rowLine.insert(key, entry.SectionLine);
        if (!hasRow && !AddFailedForDescriptors()) {
            // No row will write it back: the line stays as it stands, and says why.
            keep(i, entry, addWhy_);
            continue;
        }
        if (built || !AddFailedForDescriptors()) continue;

        // Out of descriptors: the ports made so far keep them; this one gives back what its
        // object holds, and no later one is tried.
        outOfDescriptors = true;
        int after = 0;
        for (size_t j = i + 1; j < list.size(); ++j)
            if (list[j].Info && list[j].Info->VSPInfo.MapMode == Runmode) ++after;
        if (TVSPListItem* row = FindVSPItem(info.SerialName)) {
            try {
                DelVSPItem(row, true);
            } catch (const std::exception&) {
            }
        }
        rowLine.remove(key);
        keep(i, entry, QString());
        ShowErrorMsg(MsgFmt("fmt_vspnofiles", {info.SerialName, static_cast<qlonglong>(OpenFileLimit()), after}), kSource);
    }
    FreeVSPList(list);
}

}  // namespace zelk
