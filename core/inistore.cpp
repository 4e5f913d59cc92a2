/*
 * Holds an INI file as a list of sections, each a list of lines that keep their raw bytes beside
 * the parsed key and value. Parse fills the list, lookups and edits work on it in memory, and
 * SerializeLocked joins the raw bytes again, so an edit has to update raw as well as the parsed
 * fields. Public methods that touch the list, the constructor aside, take mu_; the private helpers
 * that search or change it expect the lock to be held. Nothing reaches the disk until Flush.
 */
#include "core/inistore.h"

#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>

namespace zelk {

namespace {

QByteArray TrimBlanks(const QByteArray& b) {
    int s = 0, e = b.size();
    while (s < e && (b[s] == ' ' || b[s] == '\t')) ++s;
    while (e > s && (b[e - 1] == ' ' || b[e - 1] == '\t' || b[e - 1] == '\r')) --e;
    return b.mid(s, e - s);
}

// Keeps a U+FEFF at the start, which QString::fromUtf8 drops: a name or value must read back as
// the characters that were written.
QString FromUtf8(const QByteArray& b) {
    QStringDecoder d(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return d.decode(b);
}

bool SameName(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

bool IsBlank(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

// A value is one line in the file: line breaks inside it become blanks, and the blanks around
// it are dropped as a read of the file would drop them.
QString OneLine(QString v) {
    // CR and LF are replaced one by one, so a CRLF between "a" and "b" becomes two blanks.
    v.replace(QLatin1Char('\r'), QLatin1Char(' '));
    v.replace(QLatin1Char('\n'), QLatin1Char(' '));
    qsizetype s = 0, e = v.size();
    while (s < e && IsBlank(v[s])) ++s;
    while (e > s && IsBlank(v[e - 1])) --e;
    return v.mid(s, e - s);
}

// A name that reads back as itself: no control characters, no blanks around it. A key must
// not be empty, hold "=" or start like a comment or a section; a section name must not hold "]".
bool RoundTrips(const QString& name, bool isKey) {
    // Blanks at the ends would be trimmed by the next Parse, and the name would no longer match.
    if (!name.isEmpty() && (IsBlank(name.front()) || IsBlank(name.back()))) return false;
    for (QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
    // Parse ends a section name at the first "]". An empty section name passes, since "[]" reads
    // back as one.
    if (!isKey) return !name.contains(QLatin1Char(']'));
    return !name.isEmpty() && !name.contains(QLatin1Char('=')) && !name.startsWith(QLatin1Char(';')) &&
           !name.startsWith(QLatin1Char('#')) && !name.startsWith(QLatin1Char('['));
}

}  // namespace

IniStore::IniStore(QString path) : path_(std::move(path)) {
    QFile f(path_);
    QByteArray data;
    if (f.open(QIODevice::ReadOnly)) data = f.readAll();
    // Parse runs even when the file could not be opened, because it makes sections_[0]. Without
    // that element the first section added would land at index 0, where lookups never search.
    Parse(data);
}

void IniStore::Restore(const QByteArray& data) {
    std::lock_guard lock(mu_);
    // Parse only ever switches these two away from their defaults, so they are reset first;
    // otherwise an LF text restored over a CRLF one would be written with CRLF.
    bom_ = false;
    eol_ = "\n";
    Parse(data);
}

void IniStore::Parse(const QByteArray& input) {
    sections_.clear();
    sections_.push_back(Section{});
    QByteArray data = input;
    if (data.startsWith("\xEF\xBB\xBF")) {
        bom_ = true;
        data.remove(0, 3);
    }
    // A single CRLF anywhere sets the line end for the whole file when it is written.
    if (data.contains("\r\n")) eol_ = "\r\n";
    const QList<QByteArray> rows = data.split('\n');
    for (int i = 0; i < rows.size(); ++i) {
        QByteArray raw = rows[i];
        // "a\nb\n" splits into "a", "b" and an empty piece that is no line; keeping it would add a
        // blank line on each load and flush.
        if (i == rows.size() - 1 && raw.isEmpty()) break;  // text after the last line end
        // Every CR before the line end goes: one left over would turn an LF file into CRLF.
        while (raw.endsWith('\r')) raw.chop(1);
        const QByteArray t = TrimBlanks(raw);
        if (t.startsWith('[')) {
            const int close = t.indexOf(']');
            // Without a "]" the row is not a header and falls through to become an ordinary line
            // of the current section.
            if (close > 0) {
                Section s;
                s.header = raw;
                s.name = FromUtf8(TrimBlanks(t.mid(1, close - 1)));
                sections_.push_back(std::move(s));
                continue;
            }
        }
        sections_.back().lines.push_back(MakeLine(raw));
    }
}

IniStore::Line IniStore::MakeLine(const QByteArray& raw) {
    Line line;
    line.raw = raw;
    const QByteArray t = TrimBlanks(raw);
    const int eq = t.indexOf('=');
    // The first "=" divides the line and must not stand first: " Port = 5=6 " gives key "Port" and
    // value "5=6", while "=5" is kept in raw only.
    if (!t.startsWith(';') && !t.startsWith('#') && eq > 0) {
        line.key = FromUtf8(TrimBlanks(t.left(eq)));
        line.value = FromUtf8(TrimBlanks(t.mid(eq + 1)));
        line.isEntry = !line.key.isEmpty();
    }
    return line;
}

bool IniStore::IsContent(const Line& line) {
    if (line.isEntry) return true;
    const QByteArray t = TrimBlanks(line.raw);
    return !t.isEmpty() && !t.startsWith(';') && !t.startsWith('#');
}

IniStore::Section* IniStore::FindSection(const QString& name) {
    // Skips sections_[0], whose empty name would otherwise match a lookup for an empty section
    // name.
    for (size_t i = 1; i < sections_.size(); ++i)
        if (SameName(sections_[i].name, name)) return &sections_[i];
    return nullptr;
}

const IniStore::Section* IniStore::FindSection(const QString& name) const {
    return const_cast<IniStore*>(this)->FindSection(name);
}

IniStore::Line* IniStore::FindLine(Section& s, const QString& key) {
    for (auto& l : s.lines)
        if (l.isEntry && SameName(l.key, key)) return &l;
    return nullptr;
}

const IniStore::Line* IniStore::FindLine(const Section& s, const QString& key) {
    return FindLine(const_cast<Section&>(s), key);
}

bool IniStore::ReadString(const QString& section, const QString& key, QString& value) const {
    std::lock_guard lock(mu_);
    const Section* s = FindSection(section);
    if (!s) return false;
    const Line* l = FindLine(*s, key);
    if (!l) return false;
    // Written only on success, so a default the caller put there survives a miss.
    value = l->value;
    return true;
}

bool IniStore::HasSection(const QString& section) const {
    std::lock_guard lock(mu_);
    return FindSection(section) != nullptr;
}

QStringList IniStore::SectionLines(const QString& section) const {
    std::lock_guard lock(mu_);
    QStringList out;
    if (const Section* s = FindSection(section))
        for (const auto& l : s->lines)
            if (l.isEntry) out << l.key + QLatin1Char('=') + l.value;
    return out;
}

QStringList IniStore::SectionKeys(const QString& section) const {
    std::lock_guard lock(mu_);
    QStringList out;
    if (const Section* s = FindSection(section))
        for (const auto& l : s->lines)
            if (l.isEntry) out << l.key;
    return out;
}

QStringList IniStore::SectionNames() const {
    std::lock_guard lock(mu_);
    QStringList out;
    for (size_t i = 1; i < sections_.size(); ++i) out << sections_[i].name;
    return out;
}

std::vector<IniStore::ContentLine> IniStore::SectionContent(const QString& section) const {
    std::lock_guard lock(mu_);
    std::vector<ContentLine> out;
    const Section* s = FindSection(section);
    if (!s) return out;
    int lineNo = 0;
    for (const Line& l : s->lines) {
        ++lineNo;
        if (!IsContent(l)) continue;
        ContentLine c;
        c.raw = QString::fromUtf8(l.raw);
        c.text = l.isEntry ? l.key + QLatin1Char('=') + l.value : QString::fromUtf8(TrimBlanks(l.raw));
        c.line = lineNo;
        out.push_back(std::move(c));
    }
    return out;
}

// The returned reference points into sections_ and goes stale when a section is added or erased.
IniStore::Section& IniStore::SectionForWrite(const QString& name) {
    if (Section* s = FindSection(name)) return *s;
    Section ns;
    ns.name = name;
    ns.header = "[" + name.toUtf8() + "]";
    sections_.push_back(std::move(ns));
    return sections_.back();
}

void IniStore::ReplaceSectionContent(const QString& section, const QStringList& rawLines) {
    std::lock_guard lock(mu_);
    // With no lines to place, a missing section is left missing rather than created empty.
    if (rawLines.isEmpty() && !FindSection(section)) return;
    Section& s = SectionForWrite(section);
    std::vector<Line> lines;
    lines.reserve(s.lines.size() + static_cast<size_t>(rawLines.size()));
    qsizetype next = 0;
    size_t afterLastContent = 0;
    for (Line& l : s.lines) {
        if (!IsContent(l)) {
            lines.push_back(std::move(l));
            continue;
        }
        if (next < rawLines.size()) {
            // Each old content line is a slot. Over "a=1", a blank line and "b=2", the new lines
            // x, y and z give x, the blank line, y, and z right after y; with x alone the slot of
            // "b=2" disappears.
            lines.push_back(MakeLine(OneLine(rawLines[next++]).toUtf8()));
            afterLastContent = lines.size();
        }
    }
    if (next < rawLines.size()) {
        // A section without content lines so far: after its leading comments, before the
        // blank lines that separate it from the next one.
        if (afterLastContent == 0)
            while (afterLastContent < lines.size() && !TrimBlanks(lines[afterLastContent].raw).isEmpty())
                ++afterLastContent;
        std::vector<Line> rest;
        for (; next < rawLines.size(); ++next) rest.push_back(MakeLine(OneLine(rawLines[next]).toUtf8()));
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(afterLastContent), std::make_move_iterator(rest.begin()),
                     std::make_move_iterator(rest.end()));
    }
    s.lines = std::move(lines);
}

bool IniStore::WriteString(const QString& section, const QString& key, const QString& value) {
    // Checked before SectionForWrite, so a refused name leaves no new section behind.
    if (!RoundTrips(section, false) || !RoundTrips(key, true)) return false;
    std::lock_guard lock(mu_);
    const QString v = OneLine(value);
    Section* s = &SectionForWrite(section);
    if (Line* l = FindLine(*s, key)) {
        // An equal value leaves raw alone, so spacing such as "key = value" survives.
        if (l->value == v) return true;
        l->value = v;
        // Uses the stored key, so the letter case in the file stays even if the caller spells it
        // differently.
        l->raw = l->key.toUtf8() + "=" + v.toUtf8();
        return true;
    }
    Line nl;
    nl.isEntry = true;
    nl.key = key;
    nl.value = v;
    nl.raw = nl.key.toUtf8() + "=" + v.toUtf8();
    // New keys go after the section's last entry, so trailing blank lines keep separating sections.
    auto pos = s->lines.end();
    for (auto it = s->lines.begin(); it != s->lines.end(); ++it)
        if (it->isEntry) pos = it + 1;
    if (pos == s->lines.end()) {
        pos = s->lines.begin();
        while (pos != s->lines.end() && !TrimBlanks(pos->raw).isEmpty()) ++pos;
    }
    s->lines.insert(pos, std::move(nl));
    return true;
}

bool IniStore::DeleteKey(const QString& section, const QString& key) {
    std::lock_guard lock(mu_);
    Section* s = FindSection(section);
    if (!s) return false;
    for (auto it = s->lines.begin(); it != s->lines.end(); ++it)
        if (it->isEntry && SameName(it->key, key)) {
            // Removes the first match only; an equal key further down then becomes the one lookups
            // find. Returning at once also avoids using the iterator that erase made invalid.
            s->lines.erase(it);
            return true;
        }
    return false;
}

void IniStore::EraseSection(const QString& section) {
    std::lock_guard lock(mu_);
    // Takes out every section of that name, not just the first. The index stays put after an erase
    // because the next section has moved into it.
    for (size_t i = 1; i < sections_.size();)
        if (SameName(sections_[i].name, section)) sections_.erase(sections_.begin() + i);
        else ++i;
}

QByteArray IniStore::SerializeLocked() const {
    QByteArray out;
    if (bom_) out += "\xEF\xBB\xBF";
    for (size_t i = 0; i < sections_.size(); ++i) {
        if (i > 0) out += sections_[i].header + eol_;
        for (const auto& l : sections_[i].lines) out += l.raw + eol_;
    }
    return out;
}

QByteArray IniStore::Serialize() const {
    std::lock_guard lock(mu_);
    return SerializeLocked();
}

void IniStore::SetBeforeCommitHook(std::function<bool()> hook) {
    std::lock_guard lock(mu_);
    beforeCommit_ = std::move(hook);
}

bool IniStore::Flush(QString* error) {
    // The lock is held to the end, so the bytes written are one consistent state. The mutex is
    // recursive, so the hook may call the store from this thread.
    std::lock_guard lock(mu_);
    QSaveFile f(path_);
    if (!f.open(QIODevice::WriteOnly)) {
        if (error) *error = f.errorString();
        return false;
    }
    const QByteArray data = SerializeLocked();
    if (f.write(data) != data.size()) {
        if (error) *error = f.errorString();
        f.cancelWriting();
        return false;
    }
    // Until commit the old file is untouched; cancelWriting makes sure the temporary one never
    // replaces it.
    if (beforeCommit_ && !beforeCommit_()) {
        f.cancelWriting();
        if (error) *error = QStringLiteral("flush abandoned");
        return false;
    }
    if (!f.commit()) {
        if (error) *error = f.errorString();
        return false;
    }
    return true;
}

}  // namespace zelk
