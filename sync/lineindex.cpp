/*
 * Turns line values into index numbers by reading the settings store; the four-value lookup runs
 * the single one once per value.
 */
#include "sync/lineindex.h"

#include "core/globals.h"
#include "core/settings.h"

namespace zelk {

bool LookupLineIndex(const QString& section, int32_t value, int32_t& index) {
    int32_t v = -1;
    if (!IniReadInteger(GConfig, section, QString::number(value), false, -1, v)) return false;
    // Written only on success, so a failed lookup leaves the caller's value as it was.
    index = v;
    return true;
}

bool LookupLineIndices(int32_t baudRate, int32_t parity, int32_t dataBits, int32_t stopBits, TLineIndices& out) {
    out = TLineIndices{};
    // Each lookup runs before the results are combined, so one missing entry does not keep the
    // others from being filled in.
    const bool bps = LookupLineIndex(kSecBpsIndex, baudRate, out.Bps);
    const bool parityOk = LookupLineIndex(kSecParityIndex, parity, out.Parity);
    const bool bits = LookupLineIndex(kSecDataBitIndex, dataBits, out.DataBits);
    const bool stop = LookupLineIndex(kSecStopBitIndex, stopBits, out.StopBits);
    return bps && parityOk && bits && stop;
}

}  // namespace zelk
