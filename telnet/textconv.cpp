#include "telnet/textconv.h"

#include <memory>
#include <unicode/translit.h>
#include <unicode/unistr.h>

namespace zelk {

namespace {

const char* const kGbk = "GBK";
const char* const kBig5 = "windows-950";
const char* const kUtf16 = "UTF-16LE";

// ICU builds a transliterator from its rules, which takes milliseconds: one per thread and
// direction, made at first use. Null when this ICU lacks the rules (the text stays as it is).
icu::Transliterator* Mapper(bool toTraditional) {
    thread_local std::unique_ptr<icu::Transliterator> cache[2];
    thread_local bool tried[2] = {false, false};
    const int i = toTraditional ? 0 : 1;
    if (!tried[i]) {
        tried[i] = true;
        UErrorCode status = U_ZERO_ERROR;
        cache[i].reset(icu::Transliterator::createInstance(toTraditional ? "Hans-Hant" : "Hant-Hans", UTRANS_FORWARD, status));
        if (U_FAILURE(status)) cache[i].reset();
    }
    return cache[i].get();
}

QString Map(const QString& text, bool toTraditional) {
    icu::Transliterator* t = Mapper(toTraditional);
    if (!t || text.isEmpty()) return text;
    icu::UnicodeString u(reinterpret_cast<const UChar*>(text.utf16()), static_cast<int32_t>(text.size()));
    t->transliterate(u);
    return QString(reinterpret_cast<const QChar*>(u.getBuffer()), u.length());
}

// Through a code page and back: what the page cannot hold becomes what its encoder makes of it.
QString Through(const QString& text, const QByteArray& page) {
    if (page.isEmpty()) return text;
    QStringEncoder enc(page.constData());
    QStringDecoder dec(page.constData());
    if (!enc.isValid() || !dec.isValid()) return text;
    QString back = dec(enc(text));
    // Some of the system's converters write SUB (0x1A) for what they cannot hold, others "?".
    if (!text.contains(QChar(0x1a))) back.replace(QChar(0x1a), QLatin1Char('?'));
    return back;
}

const char* SourceOf(int number) {
    switch (number) {
    case 2: return kBig5;
    case 3: case 4: case 5: return kUtf16;
    default: return kGbk;
    }
}

QByteArray PageOf(int number, int customPage) {
    switch (number) {
    case 1: case 4: return kBig5;
    case 2: case 3: return kGbk;
    case 5: return CodePageName(customPage);
    default: return {};
    }
}

}  // namespace

QByteArray CodePageName(int page) {
    QByteArray name;
    switch (page) {
    case 936: name = kGbk; break;
    case 950: name = kBig5; break;
    case 1200: name = kUtf16; break;
    case 0: case 65001: name = "UTF-8"; break;
    default: name = "windows-" + QByteArray::number(page); break;
    }
    return QStringEncoder(name.constData()).isValid() ? name : QByteArray();
}

TTelnetTextConverter::TTelnetTextConverter(int number, int customPage)
    : number_(number >= 0 && number < kTelnetConversions ? number : 0),
      decoder_(SourceOf(number_)),
      page_(PageOf(number_, customPage)) {}

QString TTelnetTextConverter::Convert(QByteArrayView piece) {
    QString text = decoder_(piece);
    switch (number_) {
    case 1: return Through(Map(text, true), page_);
    case 2: return Map(Through(text, page_), false);
    default: return Through(text, page_);
    }
}

QString ConvertTelnetText(QByteArrayView bytes, int number, int customPage) {
    return TTelnetTextConverter(number, customPage).Convert(bytes);
}

QString ToTraditional(const QString& text) { return Map(text, true); }
QString ToSimplified(const QString& text) { return Map(text, false); }

QByteArray EncodeTyped(const QString& text) { return QStringEncoder(kGbk).encode(text); }

}  // namespace zelk
