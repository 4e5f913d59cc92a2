// Reply check of the TCP command: one line from the device. The verdict depends only on the
// fields, so a trailing separator or line end changes nothing; an accepted reply's value reads
// back the same from a reply written fresh; every check leaves state 41 behind.
#include "fuzz/fuzzsupport.h"
#include "sync/syncodec.h"

using namespace zelk;
using zelk::fuzz::Require;
using zelk::fuzz::Shown;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString reply = QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    auto what = [&] { return Shown(reply); };

    TExecCmdInfo cmd;
    cmd.ResultValue = 12345;
    const bool accepted = CheckSynCmdReply(cmd, reply);
    Require(cmd.ResultState == vs_cmdnotresponse, "every check leaves state 41", what);
    if (!accepted) Require(cmd.ResultValue == 12345, "a rejected reply leaves the value alone", what);

    for (const char* tail : {";", "\r\n", ";\r\n"}) {
        TExecCmdInfo again;
        Require(CheckSynCmdReply(again, reply + QLatin1String(tail)) == accepted,
                "a trailing separator or line end does not change the verdict", what);
        if (accepted) Require(again.ResultValue == cmd.ResultValue, "the value does not depend on the tail", what);
    }
    if (accepted) {
        TExecCmdInfo fresh;
        Require(CheckSynCmdReply(fresh, QStringLiteral("0;10;1;%1;").arg(cmd.ResultValue)) &&
                    fresh.ResultValue == cmd.ResultValue,
                "an accepted value reads back from a fresh reply", what);
    }
    return 0;
}
