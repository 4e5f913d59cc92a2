// The discovery datagram, the device list and the mapping lines, without any network.
#include "core/globals.h"
#include "core/msgtext.h"
#include "discovery/mustercore.h"
#include "discovery/tests/musterfixture.h"

#include <climits>
#include <gtest/gtest.h>

using namespace zelk;
using zelk::testing::Reply;

// Pins down the byte layout of the datagram, the order and limits of the device list, and the
// core's mapping and configure rules, using packets made by Reply. The packet and list tests work
// on plain values. The core tests start a scratch home with discovery off, put replies straight
// into the core's list and read the outcome from return values and recorded message boxes. List
// and boxes keep their contents between calls, so steps that need a fresh state clear them first.
// PrintTo makes gtest print a QString as quoted text.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// Takes ints so that values above 0x7F can stand in a braced list, where they would be a narrowing
// error for a signed char. Each is cut to one byte.
QByteArray Bytes(std::initializer_list<int> v) {
    QByteArray out;
    for (int b : v) out.append(static_cast<char>(b));
    return out;
}

// The checked fields get values that differ from their neighbours, so a swapped, shifted or
// big-endian field shows up at its offset. The port count 0x01020304, for example, must appear as
// 04 03 02 01 from offset 44.
TEST(MusterPacket, FieldsSitAtTheirOffsetsLittleEndian) {
    TMusterPacket p = Reply("DEV-A", 0x5E, 4, 0x01020304);
    p.Lead = 0xA1B2C3D4;
    p.DevGateway = {10, 1, 2, 254};
    p.ConfigPass = {'p', 'w'};
    p.PortAddr[0] = {0x91, 0x1F, 0, 0};
    // The last entries prove the extent of both tables. The addresses start at 88 with 4 bytes
    // each, so entry 31 is at 88 + 31 * 4 = 212. The numbers follow at 216, so their entry 31 is
    // at 340 and ends the datagram at 344.
    p.PortAddr[31] = {1, 2, 3, 4};
    p.PortNum[31] = -2;
    const QByteArray raw = EncodeMusterPacket(p);
    ASSERT_EQ(raw.size(), kMusterPacketSize);
    // A row may span adjacent fields: the bytes at 212 are the last port address followed by the
    // first port number, 4001 = 0x0FA1.
    struct Case {
        int offset;
        QByteArray bytes;
    } cases[] = {
        {0, Bytes({0xD4, 0xC3, 0xB2, 0xA1})},
        {4, Bytes({2, 0})},
        {6, QByteArray("DEV-A\0\0\0\0\0\0\0", 12)},
        {18, Bytes({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E})},
        {24, Bytes({10, 1, 2, 0x5E, 255, 255, 255, 0, 10, 1, 2, 254, 0, 0, 0, 0})},
        {40, Bytes({4, 0, 0, 0, 4, 3, 2, 1, 0, 0, 0, 0})},
        {52, QByteArray("V2.1", 4)},
        {76, Bytes({'p', 'w', 0})},
        {88, Bytes({0x91, 0x1F, 0, 0, 10, 1, 2, 101})},
        {212, Bytes({1, 2, 3, 4, 0xA1, 0x0F, 0, 0})},
        {340, Bytes({0xFE, 0xFF, 0xFF, 0xFF})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(raw.mid(c.offset, c.bytes.size()).toHex(), c.bytes.toHex()) << "offset " << c.offset;
    // Read as a little-endian number, the address bytes 91 1F 00 00 are 0x1F91 = 8081.
    EXPECT_EQ(p.PortAddrValue(0), 8081);

    // Encoding the decoded packet again compares all 344 bytes, which also covers the fields that
    // have no row in the table.
    const auto back = DecodeMusterReply(raw.constData(), size_t(raw.size()));
    ASSERT_TRUE(back);
    EXPECT_EQ(EncodeMusterPacket(*back), raw);
}

// A reply must have the exact size and the reply type. One byte less, one byte more, no data at
// all and an all-zero search are each refused.
TEST(MusterPacket, OnlyWholeRepliesAreAccepted) {
    const QByteArray good = EncodeMusterPacket(Reply("A", 1));
    struct Case {
        QByteArray data;
        bool reply;
    } cases[] = {
        {good, true},
        {good.left(343), false},
        {good + '\0', false},
        {QByteArray(), false},
        {EncodeMusterPacket(TMusterPacket{}), false},  // a search
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecodeMusterReply(c.data.constData(), size_t(c.data.size())).has_value(), c.reply) << c.data.size();
    // Byte 4 is the low byte of the type, and the high byte stays 0. DecodeMusterPacket takes
    // these types too, so the restriction to replies belongs to DecodeMusterReply alone.
    for (int type : {0, 1, 3, 255}) {
        QByteArray other = good;
        other[4] = char(type);
        EXPECT_FALSE(DecodeMusterReply(other.constData(), size_t(other.size()))) << type;
        EXPECT_TRUE(DecodeMusterPacket(other.constData(), size_t(other.size())));
    }
    // A null pointer must be refused even when the size given with it is right.
    EXPECT_FALSE(DecodeMusterReply(nullptr, kMusterPacketSize));
}

TEST(MusterPacket, Conversions) {
    EXPECT_EQ(IPToStr({192, 168, 0, 255}), "192.168.0.255");
    const uint8_t mac[6] = {0x00, 0x0a, 0xFF, 0x10, 0x9b, 0x01};
    EXPECT_EQ(MacToStr(mac, 6), "00-0A-FF-10-9B-01");
    // A length other than six, here 5, gives an empty text instead of a shortened address.
    EXPECT_EQ(MacToStr(mac, 5), "");
    // The run mode is the one that fits the device, not the device's own role: a "Server" device
    // goes with rm_master, whose mapping lines say "Client". Codes 3 and 4 share text and run
    // mode, and the codes just outside 1 to 4 are unknown.
    struct Mode {
        int32_t code;
        const char* text;
        TRunMode run;
    } modes[] = {{1, "Server", rm_master}, {2, "Client", rm_slave}, {3, "UDP_BC", rm_udpb},
                 {4, "UDP_BC", rm_udpb},   {0, "Unknown", rm_none}, {5, "Unknown", rm_none},
                 {-1, "Unknown", rm_none}};
    for (const Mode& m : modes) {
        EXPECT_EQ(DevModeToStr(m.code), m.text) << m.code;
        EXPECT_EQ(DevModeToRunMode(m.code), m.run) << m.code;
    }
    // The count comes from the device as a signed 32-bit number, while the tables have 32 entries.
    // UsablePorts clamps it to 0..32, so loops over the tables stay inside them.
    struct Ports {
        int32_t count;
        int usable;
    } ports[] = {{-5, 0}, {INT_MIN, 0}, {0, 0}, {4, 4}, {32, 32}, {33, 32}, {INT_MAX, 32}};
    for (const Ports& c : ports) {
        TMusterPacket p;
        p.PortCount = c.count;
        EXPECT_EQ(p.UsablePorts(), c.usable) << c.count;
    }
}

// Text ends at the first NUL or at the end of the field, so a name that fills all 12 bytes needs
// no terminator. Control characters and broken UTF-8 become U+FFFD. In the fourth row the escape
// byte is replaced, which leaves "[2J" as plain text. In the fifth only C3 is replaced, because
// 0x28 cannot continue it and stays "(".
TEST(MusterPacket, DeviceTextsAreShownSafely) {
    struct Case {
        QByteArray bytes;
        QString shown;
    } cases[] = {
        {QByteArray("ServerID\0\0\0\0", 12), "ServerID"},
        {QByteArray("AB\0hidden\0\0\0", 12), "AB"},
        {QByteArray("ABCDEFGHIJKL", 12), "ABCDEFGHIJKL"},
        {QByteArray("A\x01\x1b[2J\0", 7), QString("A") + QChar(0xFFFD) + QChar(0xFFFD) + "[2J"},
        {QByteArray("\xC3\x28ok"), QString(QChar(0xFFFD)) + "(ok"},
        {QByteArray("\xE8\xAE\xBE\xE5\xA4\x87"), QString::fromUtf8("设备")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeviceText(reinterpret_cast<const uint8_t*>(c.bytes.constData()), size_t(c.bytes.size())), c.shown)
            << c.bytes.toHex().toStdString();

    // The number of replacement characters is left open; there must be at least one and nothing
    // else.
    const QString cut = DeviceText(reinterpret_cast<const uint8_t*>("\xE8\xAE"), 2);  // a character cut short
    EXPECT_FALSE(cut.isEmpty());
    EXPECT_EQ(cut.count(QChar(0xFFFD)), cut.size());

    // The buffer starts uninitialised and is then reused, so PutDeviceText has to write every byte
    // of it, padding included. Four characters of 3 bytes fill the 12 exactly, and "ABCD" is
    // dropped.
    uint8_t field[12];
    PutDeviceText(QString::fromUtf8("设备标识ABCD"), field, sizeof field);  // 12 bytes of Chinese, then ASCII
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(field), 12), QByteArray("\xE8\xAE\xBE\xE5\xA4\x87\xE6\xA0\x87\xE8\xAF\x86", 12));
    // Two ASCII bytes and three characters make 11 bytes. A fourth character would need 14, so it
    // is left out whole and the last byte becomes NUL, overwriting the 0x86 of the call before.
    PutDeviceText(QString::fromUtf8("AB设备标识"), field, sizeof field);  // the fourth character would be cut
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(field), 12), QByteArray("AB\xE8\xAE\xBE\xE5\xA4\x87\xE6\xA0\x87\0", 12));
}

// The explicit length 4 keeps the bytes behind the embedded NUL. Both names are shown as "AB", yet
// they must sort by those hidden bytes, A before Z.
TEST(MusterList, SortsByAllTwelveBytesAndKeepsTheFirstAnswerOfEachDevice) {
    TMusterList list;
    ASSERT_TRUE(list.Add(Reply(std::string("AB\0Z", 4), 1)));
    ASSERT_TRUE(list.Add(Reply("Zeta", 2)));
    ASSERT_TRUE(list.Add(Reply(std::string("AB\0A", 4), 3)));
    ASSERT_TRUE(list.Add(Reply("\xC3\xA9t\xC3\xA9", 4)));  // bytes above 0x7F sort last
    ASSERT_TRUE(list.Add(Reply("", 5)));
    // Identity is the MAC address, not the name: this reply is refused although its name is new,
    // and the row goes on showing "Zeta".
    TMusterPacket again = Reply("Another", 2);  // the same MAC as Zeta
    EXPECT_FALSE(list.Add(again));
    std::vector<int> order;
    // The last MAC byte marks each reply, since two of the shown names are equal and could not
    // prove the order.
    for (int i = 0; i < list.Count(); ++i) order.push_back(list.Device(i).MacAddr[5]);
    EXPECT_EQ(order, (std::vector<int>{5, 3, 1, 2, 4}));
    EXPECT_EQ(list.data(list.index(1, 0), Qt::DisplayRole).toString(), "AB");
    EXPECT_EQ(list.data(list.index(3, 0), Qt::DisplayRole).toString(), "Zeta");
    const QStringList row = [&] {
        QStringList r;
        for (int c = 0; c < list.columnCount(); ++c) r << list.data(list.index(3, c), Qt::DisplayRole).toString();
        return r;
    }();
    EXPECT_EQ(row, QStringList({"Zeta", "10.1.2.2", "255.255.255.0", "Server", "2", "V2.1", "00-1A-2B-3C-4D-02"}));

    // Clear must forget the known MAC addresses as well as the rows, or a device could not be
    // listed again after the next search.
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_TRUE(list.Add(again)) << "after a new search the device is listed again";
}

// The counter is spread over two MAC bytes, so 3000 devices stay distinct: 2999 = 0x0BB7 ends in
// 0B-B7. Names repeat after 700, so different devices with equal names have to coexist.
TEST(MusterList, StaysBoundedUnderAFloodOfDevices) {
    TMusterList list;
    std::vector<TMusterPacket> flood;
    for (int i = 0; i < 3000; ++i) {
        TMusterPacket p = Reply("D" + std::to_string(i % 700), uint8_t(i));
        p.MacAddr[4] = uint8_t(i >> 8);
        flood.push_back(p);
        flood.push_back(p);  // every device answers twice
    }
    // AddAll returns how many rows were really added; repeated answers and devices beyond the
    // limit do not count.
    EXPECT_EQ(list.AddAll(flood), TMusterList::kMaxDevices);
    EXPECT_EQ(list.Count(), TMusterList::kMaxDevices);
    // Equal names are expected as neighbours, hence less-or-equal and not a strict order.
    for (int i = 1; i < list.Count(); ++i)
        ASSERT_LE(std::memcmp(list.Device(i - 1).HostName.data(), list.Device(i).HostName.data(), 12), 0) << i;
}

// gtest constructs the members before it calls SetUp, so the core already exists when StartMuster
// loads the settings. Its constructor must not rely on them.
class MusterCoreTest : public zelk::testing::MusterHome {
protected:
    void SetUp() override { StartMuster("endevscan=0\n"); }
    QString Text(const char* key) { return GetMsgText(QLatin1String(key)); }
    TMusterCore core;
};

TEST_F(MusterCoreTest, MappingLinesForEachRunMode) {
    auto withPortAddr = [](TMusterPacket p) {
        p.PortAddr[0] = {0xA1, 0x0F, 0, 0};  // 4001 as a UDP port
        p.PortAddr[1] = {0xA2, 0x0F, 0, 0};
        return p;
    };
    // Each row pairs a device with a run mode. A device without usable ports still counts as a
    // match and gives success with no lines. Mode 3 gives a single broadcast line even for seven
    // ports, while mode 4 gives one line per port.
    struct Case {
        const char* what;
        TMusterPacket device;
        TRunMode run;
        bool result;
        QStringList lines;
        const char* message;  // nullptr: none
    } cases[] = {
        {"server device, client run", Reply("S", 1, 1, 4), rm_master, true,
         {"10.1.2.100:4001;Active;Client", "10.1.2.101:4002;Active;Client", "10.1.2.102:4003;Active;Client",
          "10.1.2.103:4004;Active;Client"},
         nullptr},
        {"server device, server run", Reply("S", 1, 1, 4), rm_slave, false, {}, "error_devmodenotmatchvspmode"},
        {"client device, server run", Reply("C", 2, 2, 1), rm_slave, true, {"10.1.2.100:4001;Active;Server"}, nullptr},
        {"unknown work mode", Reply("U", 3, 9, 1), rm_master, false, {}, "error_devmodenotmatchvspmode"},
        {"no ports", Reply("N", 4, 1, -3), rm_master, true, {}, nullptr},
        {"mode 3 whatever the count", Reply("B", 5, 3, 7), rm_udpb, true,
         {"192.0.2.7:4001;255.255.255.255:4002;Active;UDP_BC"}, nullptr},
        {"mode 4 per port", withPortAddr(Reply("P", 6, 4, 2)), rm_udpb, true,
         {"192.0.2.7:4001;10.1.2.6:4001;Active;UDP_BC", "192.0.2.7:4002;10.1.2.6:4002;Active;UDP_BC"}, nullptr},
    };
    // Replaces the lookup of the local address with a fixed one, so the UDP lines do not depend on
    // the machine.
    auto local = [](QString& ip) {
        ip = "192.0.2.7";
        return true;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core.List()->Clear();
        core.List()->Add(c.device);
        boxes->shown.clear();
        // The old entry shows that GetMapLines empties the list itself, also when it refuses the
        // device.
        QStringList lines{"stale"};
        EXPECT_EQ(core.GetMapLines(0, c.run, lines, local), c.result);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(boxes->shown, c.message ? QStringList{Text(c.message)} : QStringList{});
        // CheckMapDevice has to agree with GetMapLines on every row. It runs after the boxes were
        // compared, so it cannot disturb that check.
        EXPECT_EQ(core.CheckMapDevice(0, c.run), c.message == nullptr);
    }

    // At most 32 ports, whatever the device says.
    core.List()->Clear();
    // The device claims 40 ports. The last usable index is 31, which gives address 100 + 31 = 131
    // and port 4001 + 31 = 4032.
    core.List()->Add(Reply("M", 7, 2, 40));
    QStringList lines;
    ASSERT_TRUE(core.GetMapLines(0, rm_slave, lines, local));
    ASSERT_EQ(lines.size(), 32);
    EXPECT_EQ(lines.last(), "10.1.2.131:4032;Active;Server");

    // No selection, and no local address in UDP mode.
    boxes->shown.clear();
    EXPECT_FALSE(core.GetMapLines(-1, rm_slave, lines, local));
    EXPECT_EQ(boxes->shown, QStringList{Text("msg_pleaseselectdev")});
    core.List()->Clear();
    core.List()->Add(Reply("B", 5, 3, 2));
    // A failed address lookup must fail the whole call and leave no lines behind.
    EXPECT_FALSE(core.GetMapLines(0, rm_udpb, lines, [](QString&) { return false; }));
    EXPECT_TRUE(lines.isEmpty());
}

// ConfigProblem returns the key of the first problem found, or an empty text. The last row breaks
// address, mask and host name at once and must report the address. An empty gateway and an empty
// password are allowed; an empty host name is not.
TEST_F(MusterCoreTest, ConfigureEntriesAreCheckedInOrder) {
    const TDeviceConfig good{"192.168.1.252", "255.255.255.0", "", "ServerID", ""};
    struct Case {
        TDeviceConfig cfg;
        QString problem;
    } cases[] = {
        {good, ""},
        {{"192.168.1.252", "255.255.0.0", "192.168.1.1", "X", "pw"}, ""},
        {{"192.168.1.255", "255.255.255.0", "", "S", ""}, "msg_cfgrconfiperror"},
        {{"0.1.2.3", "255.255.255.0", "", "S", ""}, "msg_cfgrconfiperror"},
        {{"1.2.3.4.5", "255.255.255.0", "", "S", ""}, "msg_cfgrconfiperror"},
        {{"192.168.1.252", "255.255.255.0", "192.168.255.1", "S", ""}, "msg_cfgrconfiperror"},
        {{"192.168.1.252", "255.255.255.255", "", "S", ""}, "msg_cfgrconfmaskerror"},
        {{"192.168.1.252", "0.255.255.0", "", "S", ""}, "msg_cfgrconfmaskerror"},
        {{"192.168.1.252", "255.255", "", "S", ""}, "msg_cfgrconfmaskerror"},
        {{"192.168.1.252", "255.255.255.0", "", "", ""}, "msg_cfgrconfhostnameerror"},
        {{"bad", "bad", "", "", ""}, "msg_cfgrconfiperror"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TMusterCore::ConfigProblem(c.cfg), c.problem) << c.cfg.IP.toStdString() << " " << c.cfg.Mask.toStdString();

    // The device has ports and a firmware text, so a command that merely copied its packet would
    // fail the zero checks below. Only the MAC address is taken over, to say which device is
    // meant.
    const TMusterPacket device = Reply("DEV", 0x42);
    TMusterPacket cmd = TMusterCore::ConfigPacket(device, {"172.16.5.9", "255.255.0.0", "", "NewName", "secret"});
    EXPECT_EQ(cmd.PacketType, mpt_config);
    EXPECT_EQ(cmd.MacAddr, device.MacAddr);
    EXPECT_EQ(IPToStr(cmd.DevIP), "172.16.5.9");
    EXPECT_EQ(IPToStr(cmd.DevMask), "255.255.0.0");
    // An empty gateway entry is sent as four zero bytes.
    EXPECT_EQ(IPToStr(cmd.DevGateway), "0.0.0.0");
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(cmd.HostName.data()), 12), QByteArray("NewName\0\0\0\0\0", 12));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(cmd.ConfigPass.data()), 12), QByteArray("secret\0\0\0\0\0\0", 12));
    const QByteArray raw = EncodeMusterPacket(cmd);
    EXPECT_EQ(raw.mid(36, 16), QByteArray(16, '\0')) << "reserved, work mode, port count, reserved";
    EXPECT_EQ(raw.mid(52, 24), QByteArray(24, '\0')) << "no firmware text";
    EXPECT_EQ(raw.mid(88), QByteArray(256, '\0')) << "no port table";
    cmd = TMusterCore::ConfigPacket(device, {"172.16.5.9", "255.255.0.0", "172.16.0.1", "N", ""});
    EXPECT_EQ(IPToStr(cmd.DevGateway), "172.16.0.1");

    // Nothing is sent for a refused entry or a "no", and each outcome says its message.
    core.List()->Add(device);
    TDeviceConfig badMask = good;
    badMask.Mask = "255.255.255.255";
    EXPECT_EQ(core.UpdateDeviceIP(0, badMask), TMusterCore::ConfigResult::Invalid);
    EXPECT_EQ(core.UpdateDeviceIP(-1, good), TMusterCore::ConfigResult::NoDevice);
    // From here the recorded boxes answer questions with "no".
    boxes->answer = false;
    EXPECT_EQ(core.UpdateDeviceIP(0, good), TMusterCore::ConfigResult::Declined);
    // The boxes add up over all three calls. Only the last call got as far as the question, so the
    // entries and the selection are checked before the user is asked.
    EXPECT_EQ(boxes->shown, QStringList({Text("msg_cfgrconfmaskerror"), Text("msg_pleaseselectdev")}));
    EXPECT_EQ(boxes->asked, QStringList{Text("msg_deviceneedrestyesno")});
    EXPECT_FALSE(core.Listener().IsOpen()) << "nothing was sent, so nothing was bound";
}

TEST_F(MusterCoreTest, NothingIsOpenedWhenDiscoveryIsOff) {
    int status = 0;
    QObject::connect(&core, &TMusterCore::StatusChanged, [&] { ++status; });
    // Discovery being switched off is not a failure: the call succeeds without binding a port.
    EXPECT_TRUE(core.OpenMusterListener());
    EXPECT_FALSE(core.Listener().IsOpen());
    EXPECT_EQ(status, 0) << "no search";
    EXPECT_EQ(core.StatusText(), FormatMsg(Text("msg_musterdevnum"), {0}));
}

}  // namespace
