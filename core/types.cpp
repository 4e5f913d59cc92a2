/*
 * Resets and checks the mapping record and turns its fields into text. The words for the active
 * flag and the run mode convert both ways and match exactly; parity, stop bits and states convert
 * to text only. Values outside a table give a fallback text instead of an error. The full reset
 * builds on the live reset and takes its command port from the settings.
 */
#include "core/types.h"

#include "core/globals.h"
#include "core/msgtext.h"
#include "core/settings.h"

namespace zelk {

TEventData MakeEventData(const QString& msg) {
    TEventData d;
    d.Msg = msg;
    return d;
}

// Covers just the line settings and the open flag. Names, addresses, State and ListIndex stay, so
// it suits a mapping that keeps its configuration.
void ResetVSPLiveInfo(TVSPInfo& info) {
    info.IsOpen = false;
    info.BaudRate = 0;
    info.BaudState = -1;
    info.StopBits = 0;
    info.Parity = 0;
    info.DataBits = 0;
    info.SynOnConnect = false;
}

void ResetVSPInfo(TVSPInfo& info) {
    // Clears the fields not named below too, strings and State included. It must come first, or it
    // would wipe the port read from the settings.
    info = TVSPInfo{};
    info.SynCmdPort = GlobalInt("Syn_CmdPort");
    info.ListIndex = -1;
    ResetVSPLiveInfo(info);
}

bool VSPInfoComplete(const TVSPInfo& info) {
    return !info.SerialName.isEmpty() && !info.IPAddr.isEmpty() && info.MapMode != rm_none;
}

// Baud rate 0 is the reset value and means unset, while 0 is a real choice for parity ("N") and
// stop bits ("1"). There are no upper bounds: parity 9 passes here and prints as "none".
bool VSPLineParamsValid(const TVSPInfo& info) {
    return info.BaudRate > 0 && info.StopBits >= 0 && info.Parity >= 0 && info.DataBits >= 0;
}

QString ActiveToText(bool active) { return active ? QStringLiteral("Active") : QStringLiteral("InActive"); }

// Unknown text and "InActive" both give false, so a caller cannot tell them apart.
bool TextToActive(const QString& text) { return text == QLatin1String("Active"); }

// On failure `mode` keeps its value, so a caller can preset a default. RunModeToText differs: it
// clears its output.
bool TextToRunMode(const QString& text, TRunMode& mode) {
    if (text == QLatin1String("Client")) mode = rm_master;
    else if (text == QLatin1String("Server")) mode = rm_slave;
    else if (text == QLatin1String("UDP_BC")) mode = rm_udpb;
    else return false;
    return true;
}

bool RunModeToText(TRunMode mode, QString& text) {
    switch (mode) {
        case rm_master: text = QStringLiteral("Client"); return true;
        case rm_slave: text = QStringLiteral("Server"); return true;
        case rm_udpb: text = QStringLiteral("UDP_BC"); return true;
        default: text.clear(); return false;
    }
}

QString ParityLetter(int32_t parity) {
    // The index is the parity code, so 1 gives "O". A new letter needs the bound below raised with
    // it.
    static const char* letters[] = {"N", "O", "E", "M", "S"};
    return (parity >= 0 && parity <= 4) ? QString::fromLatin1(letters[parity]) : QStringLiteral("none");
}

QString StopBitsText(int32_t stopBits) {
    // Codes are positions, not counts: 1 means 1.5 stop bits and 2 means 2.
    static const char* texts[] = {"1", "1.5", "2"};
    return (stopBits >= 0 && stopBits <= 2) ? QString::fromLatin1(texts[stopBits]) : QStringLiteral("none");
}

QString VSPConfigSummary(const TVSPInfo& info) {
    // Each arg() fills the lowest-numbered marker left, so the calls must keep this order. An open
    // port at 115200 with parity 1, 8 data bits and stop code 2 ends in ",115200,O,8,2".
    return QStringLiteral("%1,%2,%3,%4,%5")
        .arg(GetMsgText(info.IsOpen ? QStringLiteral("cfg_open") : QStringLiteral("cfg_close")))
        .arg(info.BaudRate)
        .arg(ParityLetter(info.Parity))
        .arg(info.DataBits)
        .arg(StopBitsText(info.StopBits));
}

bool VSPStateText(TVSPInfo& info, bool consume, QString& text) {
    // Stands for states without a case below, among them vs_cmdexectimeout and vs_synother.
    const char* key = "unknowrstate";
    switch (info.State) {
        case vs_active: key = "msg_active"; break;
        case vs_cmdnotresponse: key = "msg_cmdremotenotresponse"; break;
        case vs_synportfalse: key = "msg_synportfalseerror"; break;
        case vs_linenotsynced: key = "msg_linenotsynced"; break;
        case vs_devicelineerror: key = "msg_devicelineerror"; break;
        case vs_telnetbroken: key = "msg_telnetbroken"; break;
        case vs_openserial: key = "msg_openserial"; break;
        case vs_closeserial: key = "msg_closeserial"; break;
        case vs_lineupdate: key = "msg_seriallineupdate"; break;
        case vs_notsupportline: key = "msg_notSupportLineparam"; break;
        default: break;
    }
    text = GetMsgText(QLatin1String(key));
    // Taken before State is cleared; read afterwards, a consumed state 100 would be reported as
    // active.
    const bool wasActive = info.State == vs_active;
    if (consume) info.State = vs_active;
    return wasActive;
}

}  // namespace zelk
