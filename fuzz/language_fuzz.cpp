// Language file and message templates: the input is the active language file. Every message
// it holds (at most kMaxKeys) and two the program needs are looked up, written back when
// missing, and formatted with arguments of the right and of the wrong kinds; the whole input
// is also used as one template.
#include "core/globals.h"
#include "core/inistore.h"
#include "core/language.h"
#include "core/msgtext.h"
#include "fuzz/fuzzsupport.h"

#include <QDir>
#include <climits>
#include <vector>

using namespace zelk;
using zelk::fuzz::Require;
using zelk::fuzz::Shown;

namespace {

constexpr int kMaxKeys = 32;
const char* const kFileName = "fuzz.ini";

// Messages with placeholders ("ds", "d"), missing from most inputs, so the write-back runs too.
const char* const kProgramKeys[] = {"fmt_bindappitem", "msg_musterdevnum"};

QString LangPath() { return zelk::fuzz::ScratchDir() + QStringLiteral("/Language/") + QLatin1String(kFileName); }

// Arguments of the kinds a signature asks for.
QVariantList RightKinds(const QString& sig) {
    QVariantList args;
    for (QChar c : sig) {
        if (c == QLatin1Char('s')) args << QStringLiteral("COM5");
        else args << 42;
    }
    return args;
}

// Checks one template against several argument lists.
void CheckTemplate(const QString& templ) {
    auto what = [&] { return Shown(templ.left(200)); };
    const QString sig = PlaceholderSignature(templ);
    for (QChar c : sig)
        Require(QStringLiteral("sdux").contains(c), "a signature names known kinds only", what);

    // Without arguments every placeholder stays as written; only "%%" becomes "%".
    const QString bare = FormatMsg(templ, {});
    Require(bare == QString(templ).replace(QStringLiteral("%%"), QStringLiteral("%")),
            "a template without arguments is its own text", what);

    const std::vector<QVariantList> argLists = {
        RightKinds(sig),
        {QStringLiteral("text"), QStringLiteral("%s%d%%"), QString()},        // text where numbers go
        {qlonglong(LLONG_MIN), qlonglong(LLONG_MAX), -1, 0u, 4294967296ll},  // extremes where text goes
        {QVariant(), QVariant(), QVariant()},                                 // no value at all
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},                              // more than asked for
    };
    for (const QVariantList& args : argLists) {
        const QString out = FormatMsg(templ, args);
        if (sig.isEmpty()) Require(out == bare, "extra arguments are ignored", what);
        // Widths and precisions are bounded, so a text grows at most linearly with its template
        // (every argument here is shorter than 32 characters).
        Require(out.size() <= templ.size() + sig.size() * qsizetype(kMsgFieldLimit + 32),
                "a filled template stays within its bound", what);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    GAppPath = zelk::fuzz::ScratchDir() + QLatin1Char('/');
    GShippedPath.clear();
    QDir().mkpath(GAppPath + QStringLiteral("Language"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    zelk::fuzz::WriteBytes(LangPath(), bytes);

    // The keys to look up, with what the file holds for them before.
    QStringList keys;
    std::vector<QString> stored;
    {
        const IniStore before(LangPath());
        const QStringList inFile = before.SectionKeys(kSecMessages);
        for (int i = 0; i < inFile.size() && i < kMaxKeys; ++i) keys << inFile[i];
        for (const char* k : kProgramKeys) keys << QLatin1String(k);
        for (const QString& k : keys) {
            QString v;
            before.ReadString(kSecMessages, k, v);
            stored.push_back(v);
        }
    }

    Require(LoadLanguage(QLatin1String(kFileName)), "a readable language file loads");
    const uint8_t cs = GLangGlobal.FontCharset;
    Require(cs == 0 || cs == 1 || cs == 134 || cs == 136, "the charset is one of the known ones");

    std::vector<QString> texts;
    for (qsizetype i = 0; i < keys.size(); ++i) {
        const QString text = GetMsgText(keys[i]);
        const QString expected = stored[i].isEmpty() ? keys[i] + QStringLiteral(",Untranslated") : stored[i];
        Require(text == expected, "a message is its stored text or the placeholder",
                [&] { return Shown(keys[i]) + QStringLiteral(" -> ") + Shown(text); });
        texts.push_back(text);
    }
    LangSectionLines(kSecMessages);
    FreeLanguage();

    // What was written back is in the file, and nothing else changed.
    const IniStore after(LangPath());
    for (qsizetype i = 0; i < keys.size(); ++i) {
        QString v;
        after.ReadString(kSecMessages, keys[i], v);
        const bool mustBeWritten = i >= keys.size() - qsizetype(std::size(kProgramKeys));
        Require(v == texts[i] || (v.isEmpty() && !mustBeWritten), "the file holds what was looked up",
                [&] { return Shown(keys[i]) + QStringLiteral(": file ") + Shown(v) + QStringLiteral(", text ") + Shown(texts[i]); });
    }

    for (const QString& t : texts) CheckTemplate(t);
    CheckTemplate(QString::fromUtf8(bytes));
    return 0;
}
