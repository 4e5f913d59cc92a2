#pragma once
// The discovery datagram as a device sees it: 344 bytes, little-endian integers, IPv4
// values as four bytes in network order. Pure functions over bytes, no socket.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace devsim {

constexpr size_t kDiscPacketSize = 344;
constexpr int kDiscMaxPorts = 32;

// What a simulated device answers to a search.
struct DiscDevice {
    std::string name = "DEVSIM";  // host name, up to 12 bytes
    std::array<uint8_t, 6> mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    std::array<uint8_t, 4> ip{127, 0, 0, 1};
    std::array<uint8_t, 4> mask{255, 0, 0, 0};
    std::array<uint8_t, 4> gateway{};
    int32_t mode = 1;
    int32_t ports = 1;  // sent as given, also negative or above 32
    std::string firmware = "devsim";
    std::array<std::array<uint8_t, 4>, kDiscMaxPorts> portAddr{};  // unset entries: the device's IP
    std::array<int32_t, kDiscMaxPorts> portNum{};                  // unset entries: 4001, 4002...
    int repeat = 1;  // replies per search
};

// "name=DEV1,mac=02-00-00-00-00-07,ip=10.0.0.2,mask=255.255.255.0,gw=10.0.0.1,mode=1,ports=4,
// addr=10.0.0.2|10.0.0.3,num=4001|4002,fw=V1.0,repeat=2"; every key is optional; an addr
// entry of digits only is a number (a UDP port in work mode 4). Throws std::invalid_argument.
DiscDevice ParseDiscDevice(const std::string& spec);

// The device's reply, 344 bytes.
std::string DiscReply(const DiscDevice& d);

// Whether `data` is a search request (344 bytes, type 0).
bool IsDiscSearch(const char* data, size_t n);

// The record text of a datagram that is not a search: "config mac=.. ip=.. mask=.. gateway=..
// host=NAME password-bytes=N" for a configure command (the password itself is never shown),
// else "bad N bytes type=T" (T only for 344 bytes).
std::string DiscDatagramText(const char* data, size_t n);

}  // namespace devsim
