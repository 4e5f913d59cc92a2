// The Telnet console's input path: arbitrary bytes from a device, parsed by the client's
// session, converted for the view and cut into lines. The text never exceeds what came in,
// answers stay within twice the input, the text does not depend on where the reads split,
// bytes without IAC pass as they are, and what we send parses back on the other side as sent.
#include "fuzz/fuzzsupport.h"
#include "telnet/linesplit.h"
#include "telnet/telnetsession.h"
#include "telnet/textconv.h"

using namespace zelk;
using zelk::fuzz::Require;

namespace {

struct Run {
    QByteArray text, reply;
    bool broken = false;
};

Run Parse(const QByteArray& in, qsizetype split) {
    TTelnetSession s;
    Run r;
    for (const QByteArray& part : {in.left(split), in.mid(split)})
        r.broken = !s.Receive(part, r.text, r.reply) || r.broken;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const QByteArray in(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    const qsizetype split = in.isEmpty() ? 0 : data[0] % (in.size() + 1);
    auto what = [&] { return QString::fromLatin1(in.toHex()); };

    const Run whole = Parse(in, in.size());
    const Run parts = Parse(in, split);
    Require(whole.text.size() <= in.size(), "no more text than came in", what);
    Require(whole.reply.size() <= 2 * in.size(), "answers stay within twice the input", what);
    Require(whole.broken == parts.broken, "a broken stream is broken wherever the reads split", what);
    if (!whole.broken) Require(whole.text == parts.text, "the text does not depend on the split", what);
    if (!in.contains('\xff'))
        Require(whole.text == in && whole.reply.isEmpty(), "bytes without IAC pass as they are", what);

    // What we send (the input as typed text) reaches a peer's parser as typed, CR as CR LF.
    TTelnetSession sender, receiver;
    QByteArray back, ignored;
    receiver.Receive(sender.Encode(in), back, ignored);
    QByteArray expected = in;
    expected.replace("\r", "\r\n");
    Require(back == expected, "sent bytes parse back as sent", what);

    // The view: every conversion of the text, cut into lines, keeps every character but CR
    // and the LF right after one; no line grows past the limit.
    TTelnetLineSplitter lines;
    for (int number = 0; number < kTelnetConversions; ++number) {
        TTelnetTextConverter conv(number, 1252);
        QString shown = conv.Convert(whole.text.left(split));
        shown += conv.Convert(whole.text.mid(split));
        lines.Reset();
        const QStringList cut = lines.Split(shown);
        qsizetype kept = 0;
        for (const QString& line : cut) {
            Require(line.size() <= TTelnetLineSplitter::kMaxLineChars, "a line within the limit", what);
            Require(!line.contains(QLatin1Char('\r')), "no CR inside a line", what);
            kept += line.size();
        }
        Require(kept <= shown.size() && kept >= shown.size() - 2 * shown.count(QLatin1Char('\r')),
                "only CRs and the LFs after them are dropped", what);
    }
    return 0;
}
