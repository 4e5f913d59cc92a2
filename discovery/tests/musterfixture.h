#pragma once
// Shared by the discovery tests: a scratch home with the shipped language files and recorded
// message boxes, and device replies made to measure.

#include "discovery/musterpacket.h"
#include "ui/tests/desktophome.h"

#include <cstring>
#include <string>
#include <vector>

namespace zelk::testing {

class MusterHome : public DesktopHome {
protected:
    // A home that runs in client mode (the run mode must be set for the start to succeed).
    void StartMuster(const std::string& globalSet, const QString& language = QStringLiteral("English.ini")) {
        Start("RunMode=Client\n" + globalSet, language);
    }
};

// A reply of the device `name` (at most 12 bytes, NUL-padded) with MAC ...:`macLast`.
inline TMusterPacket Reply(const std::string& name, uint8_t macLast, int32_t workMode = 1, int32_t ports = 2) {
    TMusterPacket p;
    p.PacketType = mpt_reply;
    std::memcpy(p.HostName.data(), name.data(), std::min(name.size(), p.HostName.size()));
    p.MacAddr = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, macLast};
    p.DevIP = {10, 1, 2, macLast};
    p.DevMask = {255, 255, 255, 0};
    p.WorkMode = workMode;
    p.PortCount = ports;
    for (int i = 0; i < kMusterMaxPorts; ++i) {
        p.PortAddr[size_t(i)] = {10, 1, 2, uint8_t(100 + i)};
        p.PortNum[size_t(i)] = 4001 + i;
    }
    const char fw[] = "V2.1";
    std::memcpy(p.FirmwareVer.data(), fw, sizeof fw - 1);
    return p;
}

}  // namespace zelk::testing
