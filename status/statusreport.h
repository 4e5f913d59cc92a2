#pragma once
// What `dorvek status` shows: every mapping of the running manager with its end point, state,
// whether a program has the port open, the byte counts and the rates since the last sample.

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QString>

namespace zelk {

class TMainCore;
class TBaseMainTransClass;

class TStatusReport {
public:
    explicit TStatusReport(TMainCore& core) : core_(core) {}
    // Reads the counters now; the rates are those since the previous sample (the server
    // samples every second, so a request sees at most a second-old rate).
    void Sample();
    QJsonObject Report() const;

private:
    struct Rates {
        int64_t toNetwork = 0, toPort = 0;   // counters at the last sample
        double toNetworkPerSec = 0, toPortPerSec = 0;
    };
    TMainCore& core_;
    QHash<const TBaseMainTransClass*, Rates> rates_;
    QElapsedTimer since_;
};

// The report as lines for a terminal.
QString FormatStatusText(const QJsonObject& report);

}  // namespace zelk
