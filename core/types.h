#pragma once
// Shared enumerations, records and event signatures exchanged by every subsystem.
// Records are plain values: copy them whole, never keep pointers into another thread's copy.

#include <QString>
#include <cstdint>
#include <functional>

namespace zelk {

enum TDevtype : uint8_t { dt_none, dt_rts, dt_rtc, dt_qrixs, dt_qrixc, dt_udpbroadcast };
enum TBuildVSPMode : uint8_t { bvm_none, bvm_muster, bvm_defvsp };
enum TRunMode : uint8_t { rm_none, rm_master, rm_slave, rm_udpb };
enum TfrmMode : uint8_t { fm_none, fm_new, fm_edit, fm_del };
enum TIntfMode : uint8_t { im_none, im_normal, im_mintotray, im_hidebg, im_firstform };

enum TTCPIPEventType : uint8_t {
    tet_none, tet_errorConnect, tet_TryReConnect, tet_Connected, tet_errorSend, tet_errorRecv,
    tet_FinaSend, tet_FinaRecv, tet_FinaRecsndtrans, tet_clientcnt, tet_clientdiscnt
};

enum TSerialEventType : uint8_t {
    tset_none, tst_createvspfalse, tst_serialopen, tset_serialnotopen, tset_FinaSend,
    tset_FinaRecv, tset_FinaRecandTrans, tset_datarec, tset_datasend
};

enum TActMuster : uint8_t { am_none, am_exit, am_mapseldev };

// State codes of TVSPInfo::State.
enum : int32_t {
    vs_active = 0,
    vs_cmdnotresponse = 41,
    vs_cmdexectimeout = 42,
    vs_synportfalse = 50,
    vs_linenotsynced = 60,     // the device took no Telnet port control: data only
    vs_devicelineerror = 62,   // the device reports overrun, parity, framing or break
    vs_telnetbroken = 63,      // the device's Telnet stream could not be parsed on
    vs_openserial = 100,
    vs_closeserial = 101,
    vs_lineupdate = 102,
    vs_notsupportline = 120,
    vs_synother = 254,
};

// One mapping and its live state. Fields 1-10, 21, 23, 24 are configuration; the rest is
// live state kept by the port's transfer object and handed out as copies.
struct TVSPInfo {
    QString SerialName;
    QString IPAddr;
    int32_t Port = 0;
    QString SendAddr;
    int32_t SendPort = 0;
    int32_t SynCmdPort = 0;
    QString PeerIP;
    int32_t PeerPort = 0;
    TRunMode MapMode = rm_none;
    bool BootActive = false;
    bool NetActive = false;
    bool Created = false;
    bool IsOpen = false;
    int32_t BaudRate = 0;
    int32_t BaudState = -1;
    int32_t StopBits = 0;
    int32_t Parity = 0;
    int32_t DataBits = 0;
    bool SynOnConnect = false;
    bool SynRequested = false;
    int32_t ListIndex = -1;
    int32_t State = 0;
    bool IsMasterCom = false;
    QString Note;
};

struct TEventData {
    int32_t Code = 0;
    QString Msg;
    QString Info;
    int32_t Value = 0;
    int32_t Reserved = 0;
};

class TUDPServer;  // the UDP manager's shared receiver (UDP mode)

struct TUDPNetworkinfo {
    TUDPServer* UDPServer = nullptr;
    QString SendAddr;
    int32_t SendPort = 0;
    QString RecAddr;
    int32_t RecPort = 0;
};

struct TExecCmdInfo {
    QString RemoteIP;
    int32_t CmdPort = 0;
    int32_t CmdId = 0;
    int32_t CmdCode = 10;
    int32_t DataPort = 0;
    int32_t BpsIndex = 0;
    int32_t ParityIndex = 0;
    int32_t DataBitIndex = 0;
    int32_t StopBitIndex = 0;
    QString Reserved;
    int32_t ResultState = 0;
    int32_t ResultValue = 0;
    QString CmdLine;
    QString Reply;
    uint8_t ExecResult = 0;  // 0 ok, 1 port unreachable or send failed, 2 reply invalid, 3 timed out
};

// Owns one TVSPInfo; attached to the parsed lines of a mapping list.
struct TVSPInfoClass {
    TVSPInfo VSPInfo;
};

// Event signatures: the sender first. `Terminate` is in/out.
using TTCPIPEvent = std::function<void(void* Sender, TTCPIPEventType, const TEventData&, bool& Terminate)>;
using TSerialEvent = std::function<void(void* Sender, TSerialEventType, const TEventData&, bool& Terminate)>;
using TVSPStateUpdateEvent = std::function<void(void* ASender, TVSPInfo VSPInfo)>;

TEventData MakeEventData(const QString& msg);

// --- helpers over the types ---

// Resets everything; SynCmdPort takes GlobalSet Syn_CmdPort (written back when missing).
void ResetVSPInfo(TVSPInfo& info);
void ResetVSPLiveInfo(TVSPInfo& info);
bool VSPInfoComplete(const TVSPInfo& info);
bool VSPLineParamsValid(const TVSPInfo& info);

QString ActiveToText(bool active);
bool TextToActive(const QString& text);

// Exact and case-sensitive; false for any other text / for rm_none.
bool TextToRunMode(const QString& text, TRunMode& mode);
bool RunModeToText(TRunMode mode, QString& text);

QString ParityLetter(int32_t parity);
QString StopBitsText(int32_t stopBits);

// "open/close,baud,parity,databits,stopbits" (the transfer object's VSPConfigStr).
QString VSPConfigSummary(const TVSPInfo& info);

// Text of State by the state table; true when State was 0. With `consume` State goes back to 0.
bool VSPStateText(TVSPInfo& info, bool consume, QString& text);

}  // namespace zelk
