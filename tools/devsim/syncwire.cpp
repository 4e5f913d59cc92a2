/*
 * Turns raw bytes into line settings and record texts. RichFrames::feed alternates between two
 * states: with left_ at zero it gathers a header in head_, otherwise it passes payload through
 * without storing it. Both states survive between calls, so a frame may be cut anywhere. The other
 * functions keep nothing.
 */
#include "tools/devsim/syncwire.h"

#include <algorithm>
#include <cstring>

namespace devsim {

namespace {

constexpr uint32_t kSyncMagic = 112233;
constexpr size_t kSyncDatagramSize = 15;

// Widening each byte first keeps the shift by 24 out of signed int; bytes 88 13 00 00 (hex) give
// 136 + 19 * 256 = 5000.
uint32_t Le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

RichHeader DecodeRichHeader(const unsigned char (&b)[kRichHeaderSize]) {
    RichHeader h;
    h.bps = b[9];
    h.parity = b[10];
    h.dataBits = b[11];
    h.stopBits = b[12];
    h.dataLen = Le32(b + 15);
    const bool zeroHead = std::all_of(b, b + 9, [](unsigned char c) { return c == 0; });
    h.valid = zeroHead && b[13] == 0 && b[14] == 0 && h.dataLen <= kMaxRichPayload;
    return h;
}

std::string RichHeaderText(const RichHeader& h) {
    return "bps=" + std::to_string(h.bps) + " parity=" + std::to_string(h.parity) +
           " data=" + std::to_string(h.dataBits) + " stop=" + std::to_string(h.stopBits) +
           " len=" + std::to_string(h.dataLen);
}

bool RichFrames::feed(const char* data, size_t n, const HeaderFn& header, const PayloadFn& payload) {
    while (n > 0) {
        if (left_ > 0) {
            const size_t take = std::min<size_t>(n, left_);
            payload(data, take);
            data += take;
            n -= take;
            left_ -= static_cast<uint32_t>(take);
            continue;
        }
        // After a first read of 7 bytes have_ is 7 and the loop ends; the next call takes at most
        // 12 more.
        const size_t take = std::min(n, kRichHeaderSize - have_);
        std::memcpy(head_ + have_, data, take);
        have_ += take;
        data += take;
        n -= take;
        if (have_ < kRichHeaderSize) break;
        const RichHeader h = DecodeRichHeader(head_);
        // Returning before have_ is cleared lets headerHex() still show the rejected bytes.
        if (!h.valid) return false;
        have_ = 0;
        // A length of 0 leaves left_ at 0, so the next byte starts another header.
        left_ = h.dataLen;
        header(h);
    }
    return true;
}

std::string RichFrames::headerHex() const { return HexBytes(head_, have_); }

std::string SyncDatagramText(const char* data, size_t n) {
    const auto* b = reinterpret_cast<const unsigned char*>(data);
    // The length test comes first, so a short datagram is not read past its end.
    if (n != kSyncDatagramSize || Le32(b) != kSyncMagic || b[13] != 0 || b[14] != 0)
        return "bad " + std::to_string(n) + " bytes" + (n ? " " + HexBytes(data, n) : std::string());
    return "magic=" + std::to_string(Le32(b)) + " code=" + std::to_string(b[4]) +
           " port=" + std::to_string(Le32(b + 5)) + " bps=" + std::to_string(b[9]) +
           " parity=" + std::to_string(b[10]) + " data=" + std::to_string(b[11]) +
           " stop=" + std::to_string(b[12]);
}

std::string HexBytes(const void* data, size_t n, size_t limit) {
    static const char kDigits[] = "0123456789ABCDEF";
    const auto* b = static_cast<const unsigned char*>(data);
    std::string out;
    for (size_t i = 0; i < std::min(n, limit); ++i) {
        out += kDigits[b[i] >> 4];
        out += kDigits[b[i] & 15];
    }
    if (n > limit) out += "...";
    return out;
}

std::string EscapedLine(const std::string& line) {
    std::string out;
    for (const char ch : line) {
        const auto c = static_cast<unsigned char>(ch);
        // Escaping the backslash too keeps a typed "\x09" distinct from a real tab in the record.
        if (c == '\\') out += "\\\\";
        else if (c >= 0x20 && c < 0x7f) out += ch;
        else out += "\\x" + HexBytes(&c, 1);
    }
    return out;
}

}  // namespace devsim
