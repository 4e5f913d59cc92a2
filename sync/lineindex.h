#pragma once
// The serial server's index numbers for line values: four sections of the settings file
// ("bpsindex", "parityindex", "databitindex", "stopbitindex"), keyed by the decimal value.
// Read only: the program never writes these sections. Safe from any thread (GConfig locks).

#include <QString>
#include <cstdint>

namespace zelk {

inline const QString kSecBpsIndex = QStringLiteral("bpsindex");
inline const QString kSecParityIndex = QStringLiteral("parityindex");
inline const QString kSecDataBitIndex = QStringLiteral("databitindex");
inline const QString kSecStopBitIndex = QStringLiteral("stopbitindex");

// The four indices of one line setting; -1 where a value has no entry.
struct TLineIndices {
    int32_t Bps = -1;
    int32_t Parity = -1;
    int32_t DataBits = -1;
    int32_t StopBits = -1;
};

// The index of `value` in `section`. False when there is none: a missing key, a key whose
// value is -1 or not a number, or no settings store. Never writes anything back.
bool LookupLineIndex(const QString& section, int32_t value, int32_t& index);

// The four lookups (baud rate, parity, data bits, stop bits). True when every value has an
// entry; an index without one stays -1.
bool LookupLineIndices(int32_t baudRate, int32_t parity, int32_t dataBits, int32_t stopBits, TLineIndices& out);

}  // namespace zelk
