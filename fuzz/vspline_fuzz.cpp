// Mapping line parser: one line of the mapping section, "NAME=value", parsed in every run mode.
// A line that parses gives a complete record, and a record whose name can be a port is saved
// and loaded back unchanged.
#include "core/inistore.h"
#include "core/portname.h"
#include "fuzz/fuzzsupport.h"
#include "mapping/basebuildintf.h"

#include <memory>

using namespace zelk;
using zelk::fuzz::Require;
using zelk::fuzz::Shown;

namespace {

// Each input goes through the parser once per mode, because what a record must hold depends on the
// mode: only rm_udpb demands a send endpoint.
constexpr TRunMode kModes[] = {rm_master, rm_slave, rm_udpb};

struct Fixture {
    Fixture() {
        const QString path = zelk::fuzz::ScratchDir() + QStringLiteral("/vsp.ini");
        // The checks below rest on these values: command port 6123, COM1 as master port and
        // "upstairs" as its note. The file has to be written before the store opens it.
        zelk::fuzz::WriteBytes(path, "[GlobalSet]\nSyn_CmdPort=6123\n[MASTERCOM]\nMASTERCOM=COM1\n"
                                     "[VSPNOTE]\nCOM1=upstairs\n[VSP]\n");
        store = std::make_unique<IniStore>(path);
        mgr.SetGConfig_ini(store.get());
    }
    // The manager gets only the raw pointer, so the store stays owned here. Members are destroyed
    // in reverse order, so the manager goes before the store it points to.
    std::unique_ptr<IniStore> store;
    TBaseBuildIntfClass mgr;
};

Fixture& TheFixture() {
    // Built at the first input and kept for the whole run, so whatever is saved in the store
    // outlives one input.
    static Fixture f;
    return f;
}

// Built by concatenation: the texts may hold "%1".
QString Describe(const TVSPInfo& i) {
    auto n = [](qlonglong v) { return QString::number(v); };
    return Shown(i.SerialName) + " -> " + Shown(i.IPAddr) + ":" + n(i.Port) + " send " + Shown(i.SendAddr) + ":" +
           n(i.SendPort) + " mode " + n(i.MapMode) + " active " + n(i.BootActive) + " master " + n(i.IsMasterCom) +
           " note " + Shown(i.Note);
}

bool SameRecord(const TVSPInfo& a, const TVSPInfo& b) {
    return a.SerialName == b.SerialName && a.IPAddr == b.IPAddr && a.Port == b.Port && a.SendAddr == b.SendAddr &&
           a.SendPort == b.SendPort && a.MapMode == b.MapMode && a.BootActive == b.BootActive &&
           a.SynCmdPort == b.SynCmdPort && a.IsMasterCom == b.IsMasterCom && a.Note == b.Note;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fixture& f = TheFixture();
    const QString line = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    for (TRunMode mode : kModes) {
        f.mgr.Runmode = mode;
        TVSPInfo info;
        // A line may be rejected in one mode and accepted in another, so the loop goes on. The
        // record is new for each mode and carries nothing over.
        if (!f.mgr.ParseVSPLine(line, info)) continue;
        auto what = [&] { return QStringLiteral("mode %1, line ").arg(int(mode)) + Shown(line) + ": " + Describe(info); };

        Require(!info.SerialName.isEmpty() && !info.IPAddr.isEmpty(), "a parsed line has a name and an address", what);
        Require(info.Port >= 1 && info.Port <= 999999, "a parsed port is in range", what);
        Require(info.MapMode == rm_master || info.MapMode == rm_slave || info.MapMode == rm_udpb,
                "a parsed line names a mapping mode", what);
        if (mode == rm_udpb)
            Require(!info.SendAddr.isEmpty() && info.SendPort >= 1 && info.SendPort <= 999999,
                    "a UDP line has a send endpoint", what);
        Require(info.SynCmdPort == 6123, "the command port comes from the settings", what);
        Require(info.IsMasterCom == (info.SerialName == QLatin1String("COM1")), "the master port is the one named",
                what);
        // Notes are found like every key, ignoring case; the master port's name is compared exactly.
        const bool noted = info.SerialName.compare(QLatin1String("COM1"), Qt::CaseInsensitive) == 0;
        // For a line named "com1" the note is "upstairs" although IsMasterCom is false; for "COM2"
        // the note is empty.
        Require(info.Note == (noted ? QStringLiteral("upstairs") : QString()), "the note is the port's own", what);

        if (!IsPlainPortName(info.SerialName)) continue;  // never becomes a port
        // Records saved for an earlier mode or input would still be in the section, and the list
        // below must hold exactly one.
        f.store->EraseSection(f.mgr.VSPSec);
        Require(f.mgr.SaveVSP(info), "a parsed record can be saved", what);
        TVSPList list;
        f.mgr.ReadVSPList(list);
        // Has to stay ahead of the next check, which dereferences list[0].Info. The size is tested
        // first, and the message handles an empty list too.
        Require(list.size() == 1 && list[0].Info, "a saved record loads back", [&] {
            return what() + QStringLiteral("; saved as ") + (list.empty() ? QStringLiteral("nothing") : Shown(list[0].Line));
        });
        Require(SameRecord(list[0].Info->VSPInfo, info), "a saved record loads back unchanged",
                [&] { return what() + QStringLiteral("; loaded ") + Describe(list[0].Info->VSPInfo); });
    }
    return 0;
}
