// Settings store: arbitrary file bytes are loaded, then one key is written, flushed and read
// back from the file.
// Input: FILE [\0 SECTION \0 KEY \0 VALUE]; without the tail the key S/K gets the value V.
#include "core/inistore.h"
#include "fuzz/fuzzsupport.h"

#include <QStringList>
#include <utility>
#include <vector>

using namespace zelk;
using zelk::fuzz::Require;
using zelk::fuzz::Shown;

namespace {

constexpr int kMaxChecked = 64;   // sections, and keys per section, compared after a write

struct Entry {
    QString section, key, value;
};

// Every key the store answers for (first section of a name, first key of a name), bounded.
std::vector<Entry> Readable(const IniStore& s) {
    std::vector<Entry> out;
    const QStringList names = s.SectionNames();
    for (int i = 0; i < names.size() && i < kMaxChecked; ++i) {
        const QStringList keys = s.SectionKeys(names[i]);
        for (int k = 0; k < keys.size() && k < kMaxChecked; ++k) {
            Entry e{names[i], keys[k], {}};
            if (s.ReadString(e.section, e.key, e.value)) out.push_back(std::move(e));
        }
    }
    return out;
}

bool Same(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// What a value reads back as: line breaks became blanks, surrounding blanks are not kept.
QString Expected(QString v) {
    v.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    qsizetype s = 0, e = v.size();
    while (s < e && (v[s] == QLatin1Char(' ') || v[s] == QLatin1Char('\t'))) ++s;
    while (e > s && (v[e - 1] == QLatin1Char(' ') || v[e - 1] == QLatin1Char('\t'))) --e;
    return v.mid(s, e - s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto parts = zelk::fuzz::SplitInput(data, size, 4);
    const QString path = zelk::fuzz::ScratchDir() + QStringLiteral("/fuzz.ini");
    zelk::fuzz::WriteBytes(path, parts[0]);

    // Loading what a store serialises gives the same store.
    IniStore first(path);
    const QByteArray text = first.Serialize();
    Require(first.Flush(), "flush to a scratch file");
    IniStore second(path);
    Require(second.Serialize() == text, "a flushed store loads back to the same text");
    Require(second.SectionNames() == first.SectionNames(), "section names survive a flush");
    const std::vector<Entry> before = Readable(second);
    const std::vector<Entry> firstEntries = Readable(first);
    Require(before.size() == firstEntries.size(), "keys survive a flush");
    for (size_t i = 0; i < before.size(); ++i)
        Require(before[i].key == firstEntries[i].key && before[i].value == firstEntries[i].value,
                "values survive a flush", [&] { return Shown(before[i].key); });

    // One write: memory and file agree on it, and no other key changes.
    const QString section = parts.size() > 1 ? QString::fromUtf8(parts[1]) : QStringLiteral("S");
    const QString key = parts.size() > 2 ? QString::fromUtf8(parts[2]) : QStringLiteral("K");
    const QString value = parts.size() > 3 ? QString::fromUtf8(parts[3]) : QStringLiteral("V");
    const QByteArray unchanged = second.Serialize();
    const bool written = second.WriteString(section, key, value);
    if (!written) Require(second.Serialize() == unchanged, "a refused write changes nothing");
    QString inMemory;
    const bool foundInMemory = second.ReadString(section, key, inMemory);
    Require(second.Flush(), "flush after a write");
    IniStore third(path);
    QString onDisk;
    const bool foundOnDisk = third.ReadString(section, key, onDisk);
    auto where = [&] {
        return QStringLiteral("[%1] %2 = %3: memory %4, file %5")
            .arg(Shown(section), Shown(key), Shown(value), foundInMemory ? Shown(inMemory) : QStringLiteral("-"),
                 foundOnDisk ? Shown(onDisk) : QStringLiteral("-"));
    };
    Require(foundInMemory == foundOnDisk && inMemory == onDisk, "a written key reads the same from memory and file",
            where);
    if (written) Require(foundOnDisk && onDisk == Expected(value), "a written key reads back its value", where);

    for (const Entry& e : before) {
        if (Same(e.section, section) && Same(e.key, key)) continue;
        QString now;
        Require(third.ReadString(e.section, e.key, now) && now == e.value, "a write leaves the other keys alone",
                [&] { return QStringLiteral("[%1] %2 was %3; ").arg(Shown(e.section), Shown(e.key), Shown(e.value)) + where(); });
    }
    return 0;
}
