#pragma once
// In-memory INI store with Windows INI semantics, over one UTF-8 file.
//
// - Section and key lookups ignore letter case; the first of two equal keys wins.
// - Lines the store does not change are written back byte for byte (comments, unknown lines,
//   order, the file's line-end style).
// - Values are taken as they stand after trimming blanks: no unquoting, no inline comments.
// - Flush writes the whole file through QSaveFile (temporary file, sync, rename).
// Every member is safe to call from any thread; each call is atomic on its own.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>
#include <vector>

namespace zelk {

class IniStore {
public:
    // Reads the file; a missing or unreadable file gives an empty store.
    explicit IniStore(QString path);

    const QString& path() const { return path_; }

    bool ReadString(const QString& section, const QString& key, QString& value) const;
    bool HasSection(const QString& section) const;
    // The section's key=value lines as stored, in order (comments and blank lines left out).
    QStringList SectionLines(const QString& section) const;
    QStringList SectionKeys(const QString& section) const;
    QStringList SectionNames() const;

    // A line of a section that is neither blank nor a comment, whether it holds "=" or not.
    struct ContentLine {
        QString text;      // an entry as "key=value" (blanks around both trimmed), else the trimmed line
        QString raw;       // the line as it stands
        int line = 0;      // its line number in the section, 1 for the line after the header
    };
    // The section's content lines in order; a user's mistyped line is one of them.
    std::vector<ContentLine> SectionContent(const QString& section) const;


    // Changes in memory only; call Flush to write the file. The value is kept as the file will
    // give it back: line breaks become blanks, blanks around it are dropped. False, and nothing
    // changed, for a key or section name that would not read back as itself (control
    // characters, blanks around it, an empty key, "=" in a key or one starting with ";", "#"
    // or "[", "]" in a section name).
    bool WriteString(const QString& section, const QString& key, const QString& value);
    bool DeleteKey(const QString& section, const QString& key);
    void EraseSection(const QString& section);
    // Puts `rawLines` as they are (two equal keys allowed) in place of the section's content
    // lines, slot by slot, so comments and blank lines keep their places; extra lines follow the
    // last content line, surplus slots go. The section is made when a line needs it.
    void ReplaceSectionContent(const QString& section, const QStringList& rawLines);

    // Writes the whole store to the file. False (with a reason) when the file cannot be written;
    // the old file then stays as it was.
    bool Flush(QString* error = nullptr);

    // The whole text as it would be flushed.
    QByteArray Serialize() const;
    // Puts back a content that Serialize gave, byte for byte (undoing changes that could not
    // be flushed). In memory only.
    void Restore(const QByteArray& data);

    // Test hook: called after the new content is written and synced, before it replaces the
    // file. Returning false abandons the flush as a crash at that point would.
    void SetBeforeCommitHook(std::function<bool()> hook);

private:
    struct Line {
        QByteArray raw;      // as read, or rebuilt when changed
        QString key;         // empty for lines that are not key=value
        QString value;
        bool isEntry = false;
    };
    struct Section {
        QByteArray header;   // "[name]" line as read; empty for the part before the first section
        QString name;
        std::vector<Line> lines;
    };

    void Parse(const QByteArray& data);
    static Line MakeLine(const QByteArray& raw);
    static bool IsContent(const Line& line);
    Section& SectionForWrite(const QString& name);
    Section* FindSection(const QString& name);
    const Section* FindSection(const QString& name) const;
    static Line* FindLine(Section& s, const QString& key);
    static const Line* FindLine(const Section& s, const QString& key);
    QByteArray SerializeLocked() const;

    QString path_;
    mutable std::recursive_mutex mu_;
    std::vector<Section> sections_;   // sections_[0] holds the lines before the first header
    QByteArray eol_ = "\n";
    bool bom_ = false;
    std::function<bool()> beforeCommit_;
};

}  // namespace zelk
