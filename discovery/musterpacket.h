#pragma once
// The discovery datagram: one fixed 344-byte layout for the search request, the device's reply
// and the configure command, little-endian integers, IPv4 values as four bytes in network order.
// Pure functions over bytes, no socket here; safe from any thread.

#include "core/types.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zelk {

inline constexpr int kMusterPacketSize = 344;
inline constexpr int kMusterMaxPorts = 32;
// Devices listen for searches and configure commands on this port, whatever ScanDevPort says.
inline constexpr uint16_t kMusterDevicePort = 6799;

enum TMusterPacketType : uint8_t { mpt_search = 0, mpt_reply = 2, mpt_config = 3 };

using TIPBytes = std::array<uint8_t, 4>;

// The fields the program reads or writes; the reserved bytes are always sent as 0.
struct TMusterPacket {
    uint32_t Lead = 0;
    uint8_t PacketType = mpt_search;
    std::array<uint8_t, 12> HostName{};
    std::array<uint8_t, 6> MacAddr{};
    TIPBytes DevIP{};
    TIPBytes DevMask{};
    TIPBytes DevGateway{};
    int32_t WorkMode = 0;
    int32_t PortCount = 0;  // as the device sent it: may be negative or above 32
    std::array<uint8_t, 24> FirmwareVer{};
    std::array<uint8_t, 12> ConfigPass{};
    std::array<TIPBytes, kMusterMaxPorts> PortAddr{};  // an address, or in work mode 4 a UDP port
    std::array<int32_t, kMusterMaxPorts> PortNum{};

    // The serial ports a mapping may use: PortCount limited to 0..32.
    int UsablePorts() const;
    // PortAddr entry i read as a little-endian integer (the UDP port of work mode 4).
    int32_t PortAddrValue(int i) const;
    // The MAC as one number, for duplicate checks.
    uint64_t MacKey() const;
};

// The 344 bytes of `p`.
QByteArray EncodeMusterPacket(const TMusterPacket& p);
// Any 344-byte datagram, whatever its type; nullopt for another length.
std::optional<TMusterPacket> DecodeMusterPacket(const void* data, size_t size);
// A device reply: exactly 344 bytes with PacketType 2; nullopt for anything else.
std::optional<TMusterPacket> DecodeMusterReply(const void* data, size_t size);

// "%u.%u.%u.%u" of the four bytes in memory order.
QString IPToStr(const TIPBytes& ip);
// "%2.2X-..." of six bytes; fewer than six give an empty text.
QString MacToStr(const uint8_t* bytes, size_t count);
// The list text of a work mode ("Server", "Client", "UDP_BC", "Unknown").
QString DevModeToStr(int32_t workMode);
// The run mode that maps a device of this work mode.
TRunMode DevModeToRunMode(int32_t workMode);
// A device's text field for display: the bytes up to the first NUL, read as UTF-8 (a broken
// sequence becomes U+FFFD), control characters replaced by U+FFFD.
QString DeviceText(const uint8_t* bytes, size_t count);
// A dotted IPv4 text as four bytes; false when it is not one.
bool StrToIP(const QString& text, TIPBytes& ip);
// `text` as UTF-8 in a NUL-padded field of `size` bytes, cut at a character boundary.
void PutDeviceText(const QString& text, uint8_t* field, size_t size);

}  // namespace zelk
