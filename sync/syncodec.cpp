/*
 * Builds and checks the forms exchanged with the device. The binary encoders place each field at
 * its offset in a packed struct, so those structs define the layout, while the byte order does not
 * depend on the host. A UDP command is first reduced to a packet struct and then encoded; a text
 * command's reply is matched against the TExecCmdInfo it was made from.
 */
#include "sync/syncodec.h"

#include "core/strutils.h"

#include <QStringList>
#include <algorithm>
#include <cstddef>

namespace zelk {

namespace {

// Shifting puts the least significant byte first on any host: 112233 is 0x0001B669 and goes out as
// 69 B6 01 00.
void PutLE32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint8_t LowByte(int32_t v) { return static_cast<uint8_t>(v & 0xFF); }

}  // namespace

QString SynCmdText(const TExecCmdInfo& cmd) {
    return QString::asprintf("%d;%d;%d;%d;%d;%d;%d;\r\n", cmd.CmdId, cmd.CmdCode, cmd.DataPort, cmd.BpsIndex,
                             cmd.ParityIndex, cmd.DataBitIndex, cmd.StopBitIndex);
}

bool CheckSynCmdReply(TExecCmdInfo& cmd, const QString& reply) {
    QStringList parts;
    SplitFields(reply, parts, QLatin1Char(';'), QLatin1Char(' '), true);
    cmd.ResultState = vs_cmdnotresponse;
    if (parts.size() != 4) return false;
    // Compared as text, which is stricter than by number: for CmdId 0 a field of "00" is rejected.
    if (parts[0] != QString::number(cmd.CmdId) || parts[1] != QString::number(cmd.CmdCode)) return false;
    // The third field only has to be an integer, its value is dropped. For id 0 and code 10, the
    // reply "0;10;1;5" is accepted and puts 5 in ResultValue.
    int32_t third = 0, fourth = 0;
    if (!StrToIntOK(parts[2], third) || !StrToIntOK(parts[3], fourth)) return false;
    cmd.ResultValue = fourth;
    return true;
}

QByteArray EncodeRichPacket(const TLineIndices& idx, const char* data, int len) {
    // A null block or a negative length becomes a header-only packet, so the buffer is never
    // smaller than the header.
    if (len < 0 || !data) len = 0;
    // Head and the reserved bytes are not written below; they stay 0 from this fill.
    QByteArray out(kRichHeaderSize + len, '\0');
    char* p = out.data();
    using H = TRichPacketHeader;
    p[offsetof(H, BpsIndex)] = static_cast<char>(LowByte(idx.Bps));
    p[offsetof(H, ParityIndex)] = static_cast<char>(LowByte(idx.Parity));
    p[offsetof(H, DataBitIndex)] = static_cast<char>(LowByte(idx.DataBits));
    p[offsetof(H, StopBitIndex)] = static_cast<char>(LowByte(idx.StopBits));
    PutLE32(p + offsetof(H, DataLen), static_cast<uint32_t>(len));
    if (len > 0) std::copy(data, data + len, p + kRichHeaderSize);
    return out;
}

TSynUDPPacket MakeSynUDPPacket(const TExecCmdInfo& cmd) {
    TSynUDPPacket pkt;
    pkt.CmdCode = static_cast<uint8_t>(cmd.CmdCode);
    pkt.DataPort = static_cast<uint32_t>(cmd.DataPort);
    pkt.BpsIndex = LowByte(cmd.BpsIndex);
    pkt.ParityIndex = LowByte(cmd.ParityIndex);
    pkt.DataBitIndex = LowByte(cmd.DataBitIndex);
    pkt.StopBitIndex = LowByte(cmd.StopBitIndex);
    return pkt;
}

QByteArray EncodeSynUDPPacket(const TSynUDPPacket& pkt) {
    QByteArray out(kSynUDPPacketSize, '\0');
    char* p = out.data();
    using P = TSynUDPPacket;
    PutLE32(p + offsetof(P, SynMagic), pkt.SynMagic);
    p[offsetof(P, CmdCode)] = static_cast<char>(pkt.CmdCode);
    PutLE32(p + offsetof(P, DataPort), pkt.DataPort);
    p[offsetof(P, BpsIndex)] = static_cast<char>(pkt.BpsIndex);
    p[offsetof(P, ParityIndex)] = static_cast<char>(pkt.ParityIndex);
    p[offsetof(P, DataBitIndex)] = static_cast<char>(pkt.DataBitIndex);
    p[offsetof(P, StopBitIndex)] = static_cast<char>(pkt.StopBitIndex);
    p[offsetof(P, Reserved)] = static_cast<char>(pkt.Reserved[0]);
    p[offsetof(P, Reserved) + 1] = static_cast<char>(pkt.Reserved[1]);
    return out;
}

}  // namespace zelk
