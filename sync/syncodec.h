#pragma once
// Wire forms of the line-setting synchronisation, as pure functions without sockets: the
// command line and its reply, the in-band header and the UDP command datagram. All multi-byte
// fields are little-endian; an index goes out as its low byte.

#include "core/types.h"
#include "sync/lineindex.h"
#include "transport/linesync.h"

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace zelk {

// Command text: CmdId, CmdCode, DataPort and the four indices, each followed by ";", then CR LF.
QString SynCmdText(const TExecCmdInfo& cmd);

// Accepts a reply of exactly four fields (split at ";", CR and LF; empty fields dropped, blanks
// before a field skipped, quotes keep separators) that echoes CmdId and CmdCode as text and
// carries two integers; the fourth goes to ResultValue. ResultState is 41 after every check,
// so that a rejected reply reports "remote does not respond".
bool CheckSynCmdReply(TExecCmdInfo& cmd, const QString& reply);

#pragma pack(push, 1)
// Put in front of each block sent to the device in the in-band protocol.
struct TRichPacketHeader {
    uint32_t Head = 0;
    uint8_t Reserved1[5] = {};
    uint8_t BpsIndex = 0;
    uint8_t ParityIndex = 0;
    uint8_t DataBitIndex = 0;
    uint8_t StopBitIndex = 0;
    uint8_t Reserved2[2] = {};
    uint32_t DataLen = 0;  // payload bytes after the header; 0 for a header-only packet
};

// The UDP command datagram.
struct TSynUDPPacket {
    uint32_t SynMagic = 112233;
    uint8_t CmdCode = 10;
    uint32_t DataPort = 0;
    uint8_t BpsIndex = 0;
    uint8_t ParityIndex = 0;
    uint8_t DataBitIndex = 0;
    uint8_t StopBitIndex = 0;
    uint8_t Reserved[2] = {};
};
#pragma pack(pop)

constexpr int kSynUDPPacketSize = 15;
static_assert(sizeof(TRichPacketHeader) == kRichHeaderSize);
static_assert(sizeof(TSynUDPPacket) == kSynUDPPacketSize);

// Header and block as one buffer, so that they leave in one send. A value without an index
// entry (-1, also for a port that does not exist) goes out as 0xFF, the low byte of -1: a byte
// no shipped index uses, which the device can tell apart from a real setting instead of
// switching its port to whatever index 0 means.
QByteArray EncodeRichPacket(const TLineIndices& idx, const char* data, int len);

TSynUDPPacket MakeSynUDPPacket(const TExecCmdInfo& cmd);
QByteArray EncodeSynUDPPacket(const TSynUDPPacket& pkt);

}  // namespace zelk
