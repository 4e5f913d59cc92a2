/*
 * Turns text lines that describe mappings into live mappings of the current manager.
 * AddDiscoveredLines takes each line through ParseDiscoveredLine, which fills a TVSPInfo, and then
 * AddVSPFromInfo, which settles the name and end point before the manager's AddVSP builds the
 * port. Lines are handled one at a time, so a later line is checked against the mappings that
 * earlier ones added.
 */
#include "mapping/discoveredmappings.h"

#include "core/globals.h"
#include "core/msgbox.h"
#include "core/msgtext.h"
#include "core/sysports.h"
#include "mapping/buildlv_udp.h"
#include "net/sockets.h"

namespace zelk {

namespace {
// Stands for the missing name while the line is parsed; no port may be called so.
const QString kNoName = QStringLiteral("__discovered__");
}  // namespace

bool ParseDiscoveredLine(TBaseBuildIntf_LV& manager, const QString& line, TVSPInfo& info) {
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    const QString name = eq < 0 ? QString() : line.left(eq).trimmed();
    const QString value = eq < 0 ? line : line.mid(eq + 1);
    // The placeholder gives ParseVSPLine a full NAME=value line; it is cleared again below, and
    // the empty name tells AddVSPFromInfo to pick one.
    if (!manager.ParseVSPLine((name.isEmpty() ? kNoName : name) + QLatin1Char('=') + value, info)) return false;
    if (name.isEmpty()) info.SerialName.clear();
    info.Note.clear();
    info.IsMasterCom = false;
    if (GRunMode == rm_master && !IsValidIP(info.IPAddr, 0)) return false;
    return true;
}

bool AddVSPFromInfo(TBaseBuildIntf_LV& manager, TVSPInfo& info) {
    // The ports of one device come unnamed, one after the other: a name given to an earlier
    // one is taken even before the list is saved.
    for (int n = 1; info.SerialName.isEmpty() && n <= 2048; ++n) {
        // With COM2 listed already, three unnamed lines get COM1, COM3 and COM4. When all 2048
        // names are taken the name stays empty and the add fails without a message.
        const QString name = QStringLiteral("COM%1").arg(n);
        if (!IsComNameUsed(name) && !manager.VSPExists(name)) info.SerialName = name;
    }
    if (info.SerialName.isEmpty()) return false;
    if (manager.VSPExists(info.SerialName)) {
        ShowInfoMsg(MsgFmt("msg_serialused", {info.SerialName}));
        return false;
    }
    switch (GRunMode) {
    case rm_master: {
        const QString endpoint = QStringLiteral("%1:%2").arg(info.IPAddr).arg(info.Port);
        if (manager.TCPIPNameExists(endpoint)) {
            ShowInfoMsg(MsgFmt("msg_tcpipnameused", {endpoint}));
            return false;
        }
        break;
    }
    // The port listens on this machine, so the discovered address gives way to the wildcard, which
    // stands for every local interface.
    case rm_slave: info.IPAddr = QStringLiteral("0.0.0.0"); break;
    case rm_udpb:
        if (auto* udp = qobject_cast<TBaseUDPBuildIntf_LV*>(&manager); udp && udp->UDPBindingExists(info.IPAddr, info.Port)) {
            ShowInfoMsg(GetMsgText(QStringLiteral("msg_listportused")));
            return false;
        }
        break;
    default: return false;
    }
    return manager.AddVSP(info, true);
}

int AddDiscoveredLines(TBaseBuildIntf_LV& manager, const QStringList& lines) {
    int added = 0;
    for (const QString& line : lines) {
        TVSPInfo info;
        if (ParseDiscoveredLine(manager, line, info) && AddVSPFromInfo(manager, info)) ++added;
    }
    // Runs once after the loop, also when no line was added.
    manager.SaveAllVSP();
    return added;
}

}  // namespace zelk
