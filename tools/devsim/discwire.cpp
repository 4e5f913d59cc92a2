/*
 * Translates between the text form of a simulated device, the fixed-layout discovery packet and
 * the text used for records. A device specification is parsed into a DiscDevice with all per-port
 * defaults filled in, and the reply is then written from that structure without further lookups.
 * In the other direction a received packet is first tested for being a search, and what fails the
 * test is turned into a record text. Both directions share one table of byte offsets, and no state
 * is kept between calls.
 */
#include "tools/devsim/discwire.h"

#include "tools/devsim/syncwire.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace devsim {

namespace {

// Byte offsets in the packet. The two port tables hold 32 entries of 4 bytes each: the addresses
// run from 88 to 215, the numbers from 216 to 343, which is exactly the end of the 344 bytes.
// Raising kDiscMaxPorts alone would write past it.
constexpr size_t kType = 4, kHostName = 6, kMac = 18, kIP = 24, kMask = 28, kGateway = 32, kWorkMode = 40,
                 kPortCount = 44, kFirmware = 52, kPass = 76, kPortAddr = 88, kPortNum = 216;

// Writes the lowest byte first whatever the host's byte order: 4001 (0x0FA1) becomes A1 0F 00 00.
// The caller guarantees four bytes at `at`.
void PutU32(std::string& b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

std::array<uint8_t, 4> ParseIp(const std::string& text) {
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) throw std::invalid_argument("not an IPv4 address: " + text);
    std::array<uint8_t, 4> out{};
    // inet_pton already delivers network order, so a plain copy puts the first octet first.
    std::memcpy(out.data(), &a, 4);
    return out;
}

int32_t ParseInt(const std::string& text) {
    size_t used = 0;
    const long v = std::stol(text, &used);
    // stol stops quietly at the first character it cannot use, so "4x" would pass as 4 without
    // this comparison. Empty text makes stol itself throw.
    if (used != text.size()) throw std::invalid_argument("not a number: " + text);
    return static_cast<int32_t>(v);
}

// Calls f for every item, empty ones included: "a||b" gives "a", "" and "b", and an empty list
// gives one empty item. The caller decides whether an empty item is an error.
template <typename F>
void ForEachItem(const std::string& list, char sep, F f) {
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end = list.find(sep, start);
        f(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

std::string IpText(const uint8_t* p) {
    return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." + std::to_string(p[3]);
}

// The bytes of a NUL-padded text field up to its first NUL.
std::string FieldText(const char* p, size_t size) {
    // The size limit matters for a field filled to its last byte, which has no NUL: a 12-byte host
    // name is such a case.
    size_t n = 0;
    while (n < size && p[n]) ++n;
    return std::string(p, n);
}

}  // namespace

DiscDevice ParseDiscDevice(const std::string& spec) {
    DiscDevice d;
    // Remember which entries were given. A value cannot serve as the mark, because 0 is a legal
    // port number.
    bool addrSet[kDiscMaxPorts] = {}, numSet[kDiscMaxPorts] = {};
    try {
        ForEachItem(spec, ',', [&](const std::string& item) {
            // Tolerates an empty specification and stray commas, as in "name=A,,ports=2,".
            if (item.empty()) return;
            const size_t eq = item.find('=');
            if (eq == std::string::npos) throw std::invalid_argument("no \"=\" in \"" + item + "\"");
            const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
            if (key == "name") {
                if (value.size() > 12) throw std::invalid_argument("name longer than 12 bytes");
                d.name = value;
            } else if (key == "mac") {
                unsigned m[6];
                char tail = 0;
                // The trailing %c catches excess text: a clean MAC converts six items, while one
                // more character makes it seven and is refused.
                if (std::sscanf(value.c_str(), "%2x-%2x-%2x-%2x-%2x-%2x%c", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5],
                                &tail) != 6)
                    throw std::invalid_argument("not a MAC AA-BB-CC-DD-EE-FF: " + value);
                for (int i = 0; i < 6; ++i) d.mac[size_t(i)] = static_cast<uint8_t>(m[i]);
            } else if (key == "ip") {
                d.ip = ParseIp(value);
            } else if (key == "mask") {
                d.mask = ParseIp(value);
            } else if (key == "gw") {
                d.gateway = ParseIp(value);
            } else if (key == "mode") {
                d.mode = ParseInt(value);
            } else if (key == "ports") {
                d.ports = ParseInt(value);
            } else if (key == "fw") {
                if (value.size() > 24) throw std::invalid_argument("firmware text longer than 24 bytes");
                d.firmware = value;
            } else if (key == "repeat") {
                d.repeat = ParseInt(value);
                if (d.repeat < 1 || d.repeat > 100) throw std::invalid_argument("repeat is 1 to 100");
            } else if (key == "addr" || key == "num") {
                int i = 0;
                // Entries go to ports by position, and none can be skipped: an empty one, as in
                // "4001||4003", is an error for both keys.
                ForEachItem(value, '|', [&](const std::string& v) {
                    if (i >= kDiscMaxPorts) throw std::invalid_argument("more than 32 entries");
                    if (key == "num") {
                        d.portNum[size_t(i)] = ParseInt(v);
                        numSet[i] = true;
                    } else if (!v.empty() && v.find_first_not_of("0123456789") == std::string::npos) {
                        const uint32_t n = static_cast<uint32_t>(std::stoul(v));
                        // Digits only means a number, stored lowest byte first like the packet's
                        // other integers, so 4001 becomes A1 0F 00 00. An address has dots and
                        // takes the branch below.
                        for (size_t b = 0; b < 4; ++b) d.portAddr[size_t(i)][b] = static_cast<uint8_t>(n >> (8 * b));
                        addrSet[i] = true;
                    } else {
                        d.portAddr[size_t(i)] = ParseIp(v);
                        addrSet[i] = true;
                    }
                    ++i;
                });
            } else {
                throw std::invalid_argument("unknown key \"" + key + "\"");
            }
        });
    } catch (const std::out_of_range&) {
        // out_of_range is not derived from invalid_argument, so it needs its own handler to keep
        // the promise that callers see a single exception type.
        throw std::invalid_argument("number out of range in \"" + spec + "\"");
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(std::string(e.what()) + " in \"" + spec + "\"");
    }
    for (int i = 0; i < kDiscMaxPorts; ++i) {
        if (!addrSet[i]) d.portAddr[size_t(i)] = d.ip;
        if (!numSet[i]) d.portNum[size_t(i)] = 4001 + i;
    }
    return d;
}

std::string DiscReply(const DiscDevice& d) {
    // Starts from zeros, so short texts come out NUL-padded and the bytes no field covers are 0.
    std::string b(kDiscPacketSize, '\0');
    b[kType] = 2;
    // The limit keeps a name from running into the MAC even when the DiscDevice was filled without
    // the parser.
    std::memcpy(&b[kHostName], d.name.data(), std::min<size_t>(d.name.size(), 12));
    std::memcpy(&b[kMac], d.mac.data(), 6);
    std::memcpy(&b[kIP], d.ip.data(), 4);
    std::memcpy(&b[kMask], d.mask.data(), 4);
    std::memcpy(&b[kGateway], d.gateway.data(), 4);
    PutU32(b, kWorkMode, static_cast<uint32_t>(d.mode));
    PutU32(b, kPortCount, static_cast<uint32_t>(d.ports));
    std::memcpy(&b[kFirmware], d.firmware.data(), std::min<size_t>(d.firmware.size(), 24));
    for (size_t i = 0; i < kDiscMaxPorts; ++i) {
        std::memcpy(&b[kPortAddr + 4 * i], d.portAddr[i].data(), 4);
        PutU32(b, kPortNum + 4 * i, static_cast<uint32_t>(d.portNum[i]));
    }
    return b;
}

bool IsDiscSearch(const char* data, size_t n) {
    // The length is compared first, so the type byte is not read from a shorter datagram.
    return n == kDiscPacketSize && data[kType] == 0;
}

std::string DiscDatagramText(const char* data, size_t n) {
    if (n == kDiscPacketSize && data[kType] == 3) {
        // Six pairs and five dashes are 17 characters, plus the NUL.
        char mac[18];
        const auto* m = reinterpret_cast<const uint8_t*>(data + kMac);
        std::snprintf(mac, sizeof mac, "%02X-%02X-%02X-%02X-%02X-%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
        const auto* u = reinterpret_cast<const uint8_t*>(data);
        return std::string("config mac=") + mac + " ip=" + IpText(u + kIP) + " mask=" + IpText(u + kMask) +
               " gateway=" + IpText(u + kGateway) + " host=" + EscapedLine(FieldText(data + kHostName, 12)) +
               " password-bytes=" + std::to_string(FieldText(data + kPass, 12).size());
    }
    std::string text = "bad " + std::to_string(n) + " bytes";
    // Without the cast a type byte of 0xFF could show as -1 where char is signed, instead of 255.
    if (n == kDiscPacketSize) text += " type=" + std::to_string(static_cast<uint8_t>(data[kType]));
    return text;
}

}  // namespace devsim
