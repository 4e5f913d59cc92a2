// Device replies to a discovery search. The first input byte picks how the rest is read: even,
// as the datagram itself (mostly a wrong length); odd, as the fields of a 344-byte datagram
// (cut or NUL-padded to size, so the fuzzer reaches the fields). A reply is accepted exactly
// when it is 344 bytes of type 2; an accepted one encodes back to its bytes (the reserved ones
// as 0), limits its ports to 0..32 and shows no control character in any column.
#include "discovery/musterlist.h"
#include "discovery/musterpacket.h"
#include "fuzz/fuzzsupport.h"

using namespace zelk;
using zelk::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    QByteArray datagram(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    if (data[0] & 1) datagram = datagram.leftJustified(kMusterPacketSize, '\0', true);
    auto what = [&] { return QString::fromLatin1(datagram.toHex()); };

    const auto reply = DecodeMusterReply(datagram.constData(), static_cast<size_t>(datagram.size()));
    const bool shouldAccept = datagram.size() == kMusterPacketSize && datagram[4] == char(mpt_reply);
    Require(reply.has_value() == shouldAccept, "accepted exactly when 344 bytes of type 2", what);
    if (!reply) return 0;

    QByteArray expected = datagram;
    for (int reserved : {0, 1, 2, 3, 5, 36, 37, 38, 39, 48, 49, 50, 51}) expected[reserved] = '\0';
    QByteArray again = EncodeMusterPacket(*reply);
    for (int lead : {0, 1, 2, 3}) again[lead] = '\0';
    Require(again == expected, "a reply encodes back to its own bytes", what);

    const int ports = reply->UsablePorts();
    Require(ports >= 0 && ports <= kMusterMaxPorts, "at most 32 ports are used", what);
    for (int c = 0; c < TMusterList::kColumnCount; ++c)
        for (QChar ch : TMusterList::CellText(*reply, c))
            Require(ch.unicode() >= 0x20 && ch.unicode() != 0x7F, "no control character is shown", what);
    Require(TMusterList::CellText(*reply, 6).size() == 17, "a MAC shows as six pairs", what);

    TMusterList list;
    Require(list.Add(*reply) && !list.Add(*reply) && list.Count() == 1, "a device is listed once", what);
    return 0;
}
