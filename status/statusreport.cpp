/*
 * Builds the status of the running mappings as JSON and renders that JSON as text. Sample reads
 * the byte counters and works out rates against the previous sample; Report takes the rates from
 * there but reads counters and states at the moment of the call. Both walk the list model of the
 * current build interface and cope with its absence. FormatStatusText needs nothing but the JSON,
 * so it can run in another process than the one that made the report.
 */
#include "status/statusreport.h"

#include "core/globals.h"
#include "mapping/maincore.h"
#include "transport/basetrans.h"
#include "vsport/vsport.h"

#include <QJsonArray>

namespace zelk {

void TStatusReport::Sample() {
    TBaseBuildIntf_LV* intf = core_.CurrBuildIntf();
    if (!intf) return;
    // restart() returns the milliseconds since the last sample and begins the next interval in one
    // step. On the first sample the clock is not valid yet, and 0 suppresses the rates.
    const double seconds = since_.isValid() ? since_.restart() / 1000.0 : 0;
    if (!since_.isValid()) since_.start();
    QHash<const TBaseMainTransClass*, Rates> next;
    TVSPListModel* list = intf->ListView();
    for (int i = 0; i < list->Count(); ++i) {
        const TBaseMainTransClass* trans = list->Item(i)->Data();
        if (!trans) continue;
        Rates r;
        r.toNetwork = trans->NetOutBytes();
        r.toPort = trans->SerialOutBytes();
        // A mapping not seen in the previous sample has nothing to compare with and keeps rates of
        // 0.
        if (auto it = rates_.constFind(trans); it != rates_.constEnd() && seconds > 0) {
            // From 1000 to 5000 bytes in 2000 ms gives 4000 / 2.0 = 2000 B/s. A counter that went
            // back, say after a reset, gives 0 instead of a negative rate.
            r.toNetworkPerSec = std::max<int64_t>(r.toNetwork - it->toNetwork, 0) / seconds;
            r.toPortPerSec = std::max<int64_t>(r.toPort - it->toPort, 0) / seconds;
        }
        next.insert(trans, r);
    }
    // Replacing the whole table drops mappings that have left the list.
    rates_ = std::move(next);
}

// Without a build interface the report still carries home and run mode, with an empty list of
// mappings.
QJsonObject TStatusReport::Report() const {
    QJsonArray mappings;
    TBaseBuildIntf_LV* intf = core_.CurrBuildIntf();
    TVSPListModel* list = intf ? intf->ListView() : nullptr;
    for (int i = 0; list && i < list->Count(); ++i) {
        TVSPListItem* item = list->Item(i);
        TBaseMainTransClass* trans = item->Data();
        QJsonObject m;
        m.insert(QStringLiteral("name"), item->Caption());
        m.insert(QStringLiteral("endpoint"), item->SubItem(0));
        // An item with no transport object is reported with name and endpoint alone, so a reader
        // must expect the other keys to be missing.
        if (!trans) {
            mappings.append(m);
            continue;
        }
        TVSPInfo info = trans->LiveInfo();
        QString state;
        VSPStateText(info, false, state);
        m.insert(QStringLiteral("settings"), trans->VSPConfigStr());
        // A mapping whose port could not be made is not ready, whatever its record says.
        m.insert(QStringLiteral("port"), info.Created);
        if (!info.Created) state = QStringLiteral("no port: ") + item->SubItem(4);
        m.insert(QStringLiteral("state"), state);
        m.insert(QStringLiteral("open"), trans->Port() && trans->Port()->PortOpened());
        m.insert(QStringLiteral("bytesToNetwork"), static_cast<qint64>(trans->NetOutBytes()));
        m.insert(QStringLiteral("bytesToPort"), static_cast<qint64>(trans->SerialOutBytes()));
        // A mapping added since the last sample has no entry; value() then yields zero rates.
        const Rates r = rates_.value(trans);
        m.insert(QStringLiteral("rateToNetwork"), qRound64(r.toNetworkPerSec));
        m.insert(QStringLiteral("rateToPort"), qRound64(r.toPortPerSec));
        mappings.append(m);
    }
    QString mode;
    RunModeToText(GRunMode, mode);
    QJsonObject report;
    report.insert(QStringLiteral("home"), GAppPath);
    report.insert(QStringLiteral("runMode"), mode);
    report.insert(QStringLiteral("mappings"), mappings);
    return report;
}

QString FormatStatusText(const QJsonObject& report) {
    QString out = QStringLiteral("home %1, run mode %2\n")
                      .arg(report.value(QStringLiteral("home")).toString(), report.value(QStringLiteral("runMode")).toString());
    const QJsonArray mappings = report.value(QStringLiteral("mappings")).toArray();
    // Without this line an empty report would look cut off.
    if (mappings.isEmpty()) out += QStringLiteral("no mappings\n");
    // Missing keys read as empty text, 0 or false, so a mapping without a transport shows as
    // "closed" with zero counts.
    for (const QJsonValue& v : mappings) {
        const QJsonObject m = v.toObject();
        out += QStringLiteral("%1  %2  %3  %4  %5  to network %6 B (%7 B/s)  to port %8 B (%9 B/s)\n")
                   .arg(m.value(QStringLiteral("name")).toString(), m.value(QStringLiteral("endpoint")).toString(),
                        m.value(QStringLiteral("settings")).toString(), m.value(QStringLiteral("state")).toString(),
                        m.value(QStringLiteral("open")).toBool() ? QStringLiteral("open") : QStringLiteral("closed"))
                   .arg(m.value(QStringLiteral("bytesToNetwork")).toInteger())
                   .arg(m.value(QStringLiteral("rateToNetwork")).toInteger())
                   .arg(m.value(QStringLiteral("bytesToPort")).toInteger())
                   .arg(m.value(QStringLiteral("rateToPort")).toInteger());
    }
    return out;
}

}  // namespace zelk
