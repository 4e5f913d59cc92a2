// Command-line parser: the input cut at NUL bytes is the argument list.
#include "core/cmdline.h"
#include "fuzz/fuzzsupport.h"

using namespace zelk;
using zelk::fuzz::Require;
using zelk::fuzz::Shown;

namespace {

bool IsSwitch(const QString& a, const char* word, const char* prefixes) {
    return a.size() > 1 && QLatin1String(prefixes).contains(a[0]) &&
           a.mid(1).compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

bool AnySwitch(const QStringList& args, const char* word, const char* prefixes) {
    for (const QString& a : args)
        if (IsSwitch(a, word, prefixes)) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QStringList args;
    if (size > 0)
        for (const QByteArray& part : zelk::fuzz::SplitInput(data, size, 64)) args << QString::fromUtf8(part);
    const CommandLine c = ParseCommandLine(args);
    auto what = [&] {
        QStringList shown;
        for (const QString& a : args) shown << Shown(a);
        return shown.join(QLatin1Char(' ')) + QStringLiteral(" -> home ") + Shown(c.home) +
               QStringLiteral(" error ") + Shown(c.error);
    };

    // Service switches: the service run's forms are a subset of the installer's.
    Require(!c.serviceInstall || c.install, "service INSTALL implies INSTALL", what);
    Require(!c.serviceUninstall || c.uninstall, "service UNINSTALL implies UNINSTALL", what);
    // A switch is set only by an argument that spells it.
    Require(!c.install || AnySwitch(args, "INSTALL", "-/\\"), "INSTALL only when given", what);
    Require(!c.uninstall || AnySwitch(args, "UNINSTALL", "-/\\"), "UNINSTALL only when given", what);
    Require(!c.silent || AnySwitch(args, "SILENT", "-/"), "SILENT only when given", what);

    // A --home that names no folder is an error, never a silent fall-back to the program's folder.
    bool homeGiven = false;
    bool homeFromArgs = c.home.isEmpty();
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--home")) {
            homeGiven = true;
            if (i + 1 < args.size() && args[i + 1] == c.home) homeFromArgs = true;
        } else if (args[i].startsWith(QLatin1String("--home="))) {
            homeGiven = true;
            if (args[i].mid(7) == c.home) homeFromArgs = true;
        }
    }
    Require(!homeGiven || !c.home.isEmpty() || !c.error.isEmpty(), "an empty --home is an error", what);
    Require(homeFromArgs, "the home is the folder given with --home", what);
    return 0;
}
