#pragma once
// The per-port modem/line state block that the extension library sees: 98 bytes, packed,
// little-endian (the x86/ARM hosts we build for are little-endian; checked below).

#include "include/dorvek/extlib.h"

#include <QString>
#include <bit>
#include <cstdint>
#include <cstring>

namespace zelk {

// The layout is the public one of the extension library's header.
using TVSPLineState = DorvekLineState;

static_assert(sizeof(TVSPLineState) == 98, "the block is shared with the extension library");
static_assert(offsetof(TVSPLineState, ModemLineA) == 23);
static_assert(offsetof(TVSPLineState, DtrState) == 27);
static_assert(offsetof(TVSPLineState, PeerText) == 29);
static_assert(offsetof(TVSPLineState, PeerPortNo) == 94);
static_assert(std::endian::native == std::endian::little, "the block is little-endian");

// Copies the characters of `peer` without a terminator; bytes after them stay as they were.
// A text longer than the field is cut at 65 bytes.
inline void SetPeerText(TVSPLineState& s, const QString& peer) {
    const QByteArray b = peer.toLatin1();
    std::memcpy(s.PeerText, b.constData(), std::min<size_t>(b.size(), sizeof(s.PeerText)));
}

}  // namespace zelk
