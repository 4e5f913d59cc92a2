// Telnet port control, the device's side of the stream: arbitrary bytes from the device server.
// Decoding never yields more than came in, never depends on where the reads split (while the
// stream is sound), passes bytes without IAC as they are, and what the port's data becomes on
// the wire decodes back to the same data.
#include "fuzz/fuzzsupport.h"
#include "sync/comportctl.h"

using namespace zelk;
using zelk::fuzz::Require;

namespace {

struct Run {
    QByteArray data;
    bool broken = false;
};

Run Decode(const QByteArray& in, qsizetype split) {
    TComPortControl ctl(60000, true);
    ctl.Begin();
    QByteArray out;
    ctl.TakeControl({115200, 8, 0, 0, 0}, out);
    Run r;
    for (const QByteArray& part : {in.left(split), in.mid(split)}) {
        const TLinkFraming::Found f = ctl.Decode(part.constData(), static_cast<int>(part.size()), r.data);
        r.broken = r.broken || f.broken;
        ctl.TakeControl({9600, 8, 1, 2, 2}, out);
        ctl.HoldDataMs();
        ctl.TakeState();
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const QByteArray in(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    const qsizetype split = in.isEmpty() ? 0 : data[0] % (in.size() + 1);
    auto what = [&] { return QString::fromLatin1(in.toHex()); };

    const Run whole = Decode(in, in.size());
    const Run parts = Decode(in, split);
    Require(whole.data.size() <= in.size(), "no more data than came in", what);
    Require(whole.broken == parts.broken, "a broken stream is broken wherever the reads split", what);
    if (!whole.broken) Require(whole.data == parts.data, "the data does not depend on the split", what);
    if (!in.contains('\xff')) Require(!whole.broken && whole.data == in, "bytes without IAC pass as they are", what);

    TComPortControl sender(60000, true), receiver(60000, true);
    QByteArray wire;
    sender.Encode(in.constData(), static_cast<int>(in.size()), wire);
    QByteArray back;
    const TLinkFraming::Found f = receiver.Decode(wire.constData(), static_cast<int>(wire.size()), back);
    Require(!f.broken && back == in, "the port's data comes back from the wire unchanged", what);
    return 0;
}
