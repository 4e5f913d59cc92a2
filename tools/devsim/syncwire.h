#pragma once
// The line-settings messages a device receives, as pure functions over bytes (no sockets):
// the in-band header in front of each client block, the 15-byte sync datagram, and the texts
// the record log shows for them. All multi-byte fields are little-endian.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace devsim {

constexpr size_t kRichHeaderSize = 19;
constexpr uint32_t kMaxRichPayload = 1024 * 1024;  // a larger DataLen means the stream is garbage

struct RichHeader {
    bool valid = false;  // Head and the reserved bytes zero, DataLen within kMaxRichPayload
    uint8_t bps = 0, parity = 0, dataBits = 0, stopBits = 0;
    uint32_t dataLen = 0;
};

RichHeader DecodeRichHeader(const unsigned char (&bytes)[kRichHeaderSize]);
// "bps=6 parity=0 data=3 stop=0 len=10"
std::string RichHeaderText(const RichHeader& h);

// Splits what a client sends into header + payload frames, whatever the reads cut it into.
class RichFrames {
public:
    using HeaderFn = std::function<void(const RichHeader&)>;
    using PayloadFn = std::function<void(const char* data, size_t n)>;
    // Hands each complete header to `header` and the payload bytes, in order, to `payload`.
    // False at the first invalid header: `header` was not called for it, and the stream
    // cannot be followed any further.
    bool feed(const char* data, size_t n, const HeaderFn& header, const PayloadFn& payload);
    // The bytes of the header being collected (the invalid one after feed() failed), as hex.
    std::string headerHex() const;

private:
    unsigned char head_[kRichHeaderSize] = {};
    size_t have_ = 0;     // header bytes collected
    uint32_t left_ = 0;   // payload bytes still to come after the last header
};

// The record text of one datagram at a sync port: "magic=112233 code=10 port=5000 bps=6
// parity=0 data=3 stop=0" for 15 bytes with the magic and zero padding, else
// "bad N bytes HEX" (no HEX for an empty one; at most the first 64 bytes, then "...").
std::string SyncDatagramText(const char* data, size_t n);

// Upper-case hex without separators; "..." appended when n exceeds `limit`.
std::string HexBytes(const void* data, size_t n, size_t limit = 64);

// The line as one record field: printable ASCII as is, a backslash as "\\", any other byte as
// "\xHH".
std::string EscapedLine(const std::string& line);

}  // namespace devsim
