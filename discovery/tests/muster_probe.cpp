// The search side of the namespace test: runs the discovery core on a home's settings, searches
// twice and sends a configure command to the first device, printing what it saw, one line each:
//   open PORT | search N devices=D replies=R | device NAME IP MAC MODE PORTS | config RESULT
// Usage: muster_probe HOME EXPECTED_REPLIES. Message boxes are answered Yes and printed.
#include "core/globals.h"
#include "core/inistore.h"
#include "core/msgbox.h"
#include "core/settings.h"
#include "discovery/mustercore.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <cstdio>
#include <memory>

using namespace zelk;

namespace {

class YesSink : public MsgBoxSink {
public:
    void ShowMessage(const TMsgData& msg, const QString&) override { std::printf("box %s\n", qPrintable(msg.Text)); }
    bool AskYesNo(const QString&, const QString&, uint32_t) override { return true; }
    bool ReportsRaisedErrors() const override { return false; }
};

// Runs the event loop until `cond` holds or 5 s passed.
template <typename F>
bool Await(F cond) {
    QDeadlineTimer deadline(5000);
    while (!cond() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return cond();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: muster_probe HOME EXPECTED_REPLIES\n");
        return 2;
    }
    const uint64_t expected = std::strtoull(argv[2], nullptr, 10);
    GAppPath = QString::fromLocal8Bit(argv[1]) + QLatin1Char('/');
    GConfig = new IniStore(SettingsFilePath());
    LoadGlobalSetInfo(GConfig, GGlobalSet);
    SetMsgBoxSink(std::make_shared<YesSink>());
    setvbuf(stdout, nullptr, _IOLBF, 0);

    int rc = 0;
    {
        TMusterCore core;
        if (!core.OpenMusterListener()) {
            std::printf("open failed\n");
            return 1;
        }
        std::printf("open %u\n", core.Listener().Port());
        for (int round = 1; round <= 2; ++round) {
            const uint64_t target = expected * uint64_t(round);
            if (!Await([&] { return core.Listener().Accepted() >= target; })) rc = 1;
            // An accepted reply's hand-over is already posted: list it before counting.
            QCoreApplication::processEvents();
            std::printf("search %d devices=%d replies=%llu\n", round, core.List()->Count(),
                        static_cast<unsigned long long>(core.Listener().Accepted()));
            for (int i = 0; i < core.List()->Count(); ++i) {
                QStringList cells;
                for (int c : {0, 1, 6, 3, 4}) cells << TMusterList::CellText(core.List()->Device(i), c);
                std::printf("device %s\n", qPrintable(cells.join(QLatin1Char(' '))));
            }
            if (round == 1) core.Search();
        }
        const TDeviceConfig cfg{QStringLiteral("10.213.7.77"), QStringLiteral("255.255.255.0"), QString(),
                                QStringLiteral("NEWID"), GlobalText("DefDevPassword")};
        const auto result = core.UpdateDeviceIP(0, cfg);
        std::printf("config %s\n", result == TMusterCore::ConfigResult::Sent ? "sent" : "not-sent");
    }
    delete GConfig;
    GConfig = nullptr;
    return rc;
}
