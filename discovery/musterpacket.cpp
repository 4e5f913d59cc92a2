/*
 * Converts between the bytes of a discovery datagram and TMusterPacket, and between packet fields
 * and the texts shown or typed. Encoding and decoding share one table of offsets and matching
 * little-endian helpers, so a field is read back from where it was written. Decoding tests the
 * length and, for replies, the type; field values pass through as sent, so a caller that loops
 * over ports needs the limit from UsablePorts.
 */
#include "discovery/musterpacket.h"

#include "net/sockets.h"

#include <cstring>

namespace zelk {

namespace {

// Offsets of the layout.
constexpr size_t kLead = 0, kType = 4, kHostName = 6, kMac = 18, kIP = 24, kMask = 28, kGateway = 32,
                 kWorkMode = 40, kPortCount = 44, kFirmware = 52, kPass = 76, kPortAddr = 88, kPortNum = 216;
// 216 + 4 * 32 = 344: the port numbers must end exactly at the packet's end, or the build stops.
static_assert(kPortNum + 4 * kMusterMaxPorts == kMusterPacketSize);

// Shifts make the bytes independent of the host's order: 0x12345678 is written as 78 56 34 12.
void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* p) {
    // Widened before the shift: a byte of 0x80 or more moved up 24 bits would not fit a signed
    // int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
template <size_t N>
void Put(uint8_t* buf, size_t at, const std::array<uint8_t, N>& a) {
    std::memcpy(buf + at, a.data(), N);
}
template <size_t N>
void Get(const uint8_t* buf, size_t at, std::array<uint8_t, N>& a) {
    std::memcpy(a.data(), buf + at, N);
}

}  // namespace

int TMusterPacket::UsablePorts() const {
    return PortCount < 0 ? 0 : PortCount > kMusterMaxPorts ? kMusterMaxPorts : PortCount;
}

int32_t TMusterPacket::PortAddrValue(int i) const {
    // Bytes 88 13 00 00 give 0x1388, which is 5000. at() throws for i outside 0..31, a negative i
    // included, since it turns into a huge size_t.
    return static_cast<int32_t>(GetU32(PortAddr.at(static_cast<size_t>(i)).data()));
}

uint64_t TMusterPacket::MacKey() const {
    uint64_t k = 0;
    // Six bytes fill the low 48 bits, first byte highest, so distinct MACs give distinct keys.
    for (uint8_t b : MacAddr) k = k << 8 | b;
    return k;
}

QByteArray EncodeMusterPacket(const TMusterPacket& p) {
    // Zero-filled first, so the bytes no field covers, such as 5 and 36 to 39, go out as 0.
    QByteArray out(kMusterPacketSize, '\0');
    auto* b = reinterpret_cast<uint8_t*>(out.data());
    PutU32(b + kLead, p.Lead);
    b[kType] = p.PacketType;
    Put(b, kHostName, p.HostName);
    Put(b, kMac, p.MacAddr);
    Put(b, kIP, p.DevIP);
    Put(b, kMask, p.DevMask);
    Put(b, kGateway, p.DevGateway);
    PutU32(b + kWorkMode, static_cast<uint32_t>(p.WorkMode));
    PutU32(b + kPortCount, static_cast<uint32_t>(p.PortCount));
    Put(b, kFirmware, p.FirmwareVer);
    Put(b, kPass, p.ConfigPass);
    for (int i = 0; i < kMusterMaxPorts; ++i) {
        Put(b, kPortAddr + 4 * size_t(i), p.PortAddr[size_t(i)]);
        PutU32(b + kPortNum + 4 * size_t(i), static_cast<uint32_t>(p.PortNum[size_t(i)]));
    }
    return out;
}

std::optional<TMusterPacket> DecodeMusterPacket(const void* data, size_t size) {
    // The sole bounds check: every offset read below lies within these 344 bytes.
    if (!data || size != kMusterPacketSize) return std::nullopt;
    const auto* b = static_cast<const uint8_t*>(data);
    TMusterPacket p;
    p.Lead = GetU32(b + kLead);
    p.PacketType = b[kType];
    Get(b, kHostName, p.HostName);
    Get(b, kMac, p.MacAddr);
    Get(b, kIP, p.DevIP);
    Get(b, kMask, p.DevMask);
    Get(b, kGateway, p.DevGateway);
    p.WorkMode = static_cast<int32_t>(GetU32(b + kWorkMode));
    p.PortCount = static_cast<int32_t>(GetU32(b + kPortCount));
    Get(b, kFirmware, p.FirmwareVer);
    Get(b, kPass, p.ConfigPass);
    for (int i = 0; i < kMusterMaxPorts; ++i) {
        Get(b, kPortAddr + 4 * size_t(i), p.PortAddr[size_t(i)]);
        p.PortNum[size_t(i)] = static_cast<int32_t>(GetU32(b + kPortNum + 4 * size_t(i)));
    }
    return p;
}

std::optional<TMusterPacket> DecodeMusterReply(const void* data, size_t size) {
    auto p = DecodeMusterPacket(data, size);
    // A search request has the same length, so the type byte tells them apart.
    if (!p || p->PacketType != mpt_reply) return std::nullopt;
    return p;
}

QString IPToStr(const TIPBytes& ip) {
    return QStringLiteral("%1.%2.%3.%4").arg(ip[0]).arg(ip[1]).arg(ip[2]).arg(ip[3]);
}

QString MacToStr(const uint8_t* bytes, size_t count) {
    if (!bytes || count < 6) return QString();
    QString out;
    for (size_t i = 0; i < 6; ++i) {
        if (i) out += QLatin1Char('-');
        out += QStringLiteral("%1").arg(bytes[i], 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

QString DevModeToStr(int32_t workMode) {
    switch (workMode) {
    case 1: return QStringLiteral("Server");
    case 2: return QStringLiteral("Client");
    case 3:
    case 4: return QStringLiteral("UDP_BC");
    default: return QStringLiteral("Unknown");
    }
}

// Groups the modes as DevModeToStr does; the two switches must stay in step, or the list would
// name one mode while the mapping uses another.
TRunMode DevModeToRunMode(int32_t workMode) {
    switch (workMode) {
    case 1: return rm_master;
    case 2: return rm_slave;
    case 3:
    case 4: return rm_udpb;
    default: return rm_none;
    }
}

QString DeviceText(const uint8_t* bytes, size_t count) {
    size_t n = 0;
    while (n < count && bytes[n]) ++n;
    QString text = QString::fromUtf8(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(n));
    for (QChar& c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || (c.unicode() >= 0x80 && c.unicode() < 0xA0)) c = QChar(0xFFFD);
    return text;
}

bool StrToIP(const QString& text, TIPBytes& ip) {
    uint32_t addr = 0;  // network order: the first byte in memory is the first number
    if (!ParseDottedAddress(text, addr)) return false;
    std::memcpy(ip.data(), &addr, 4);
    return true;
}

void PutDeviceText(const QString& text, uint8_t* field, size_t size) {
    std::memset(field, 0, size);
    const QByteArray utf8 = text.toUtf8();
    // Example with size 8: "abcdefgé" is 9 bytes, so n starts at 8. Byte 8 is 0xA9, a continuation
    // byte, and n drops to 7; byte 7 is the lead byte 0xC3, which ends the loop. "abcdefg" is
    // copied and the last byte stays NUL.
    size_t n = std::min(static_cast<size_t>(utf8.size()), size);
    // Never end inside a multi-byte sequence: drop continuation bytes and their lead byte.
    if (n < static_cast<size_t>(utf8.size()))
        while (n > 0 && (static_cast<uint8_t>(utf8[qsizetype(n)]) & 0xC0) == 0x80) --n;
    std::memcpy(field, utf8.constData(), n);
}

}  // namespace zelk
