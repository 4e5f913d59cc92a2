#pragma once
// The file-system side of the pseudo-terminal backend: the port links in the virtual port
// folder and the record of the links this program made there, so that a later run can tell
// its own stale links from files that belong to someone else.

#include <QMultiHash>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace zelk::pty {

// The system's message for an errno value; every errno of the backend becomes text here.
QString ErrnoText(int err);

// A process, told apart from a later one that gets the same pid.
struct ProcessId {
    int64_t pid = 0;
    uint64_t start = 0;   // start time in clock ticks after boot
    bool operator==(const ProcessId&) const = default;
};
ProcessId SelfProcess();
bool ProcessAlive(const ProcessId& p);

struct LinkRecord {
    QString name;     // plain port name; the link is folder + "/" + name
    QString target;   // device node the link was made to point at
    ProcessId owner;
    bool operator==(const LinkRecord&) const = default;
};

// One change to the records. Changes are kept as changes (not as the result) so that a batch
// of them is replayed on what the file holds when it is written, keeping what other instances
// changed meanwhile.
struct RecordChange {
    enum Kind : uint8_t {
        Add,          // the record, unless it is there already
        Remove,       // every copy of the record
        DropOthers,   // every record of record.name except the record itself (a replaced link)
    };
    Kind kind = Add;
    LinkRecord record;
};

// Records in file order, found by record and by name, so that each change costs the same
// however many records there are.
class RecordSet {
public:
    explicit RecordSet(const std::vector<LinkRecord>& records = {});
    void Apply(const RecordChange& change);
    std::vector<LinkRecord> Named(const QString& name) const;
    std::vector<LinkRecord> ToVector() const;

private:
    void Insert(const LinkRecord& r);
    void Erase(int slot);
    std::vector<std::optional<LinkRecord>> slots_;   // erased records leave an empty slot
    QMultiHash<QString, int> byKey_;
    QMultiHash<QString, int> byName_;
};

// Replays `changes` in order on `records`.
void ApplyChanges(std::vector<LinkRecord>& records, const std::vector<RecordChange>& changes);

// The record is the hidden file ".dorvek-links" in the folder. Every change runs under an
// exclusive lock, so several instances may share a folder; the file is removed when empty.
// Main thread (one object is not shared between threads).
class LinkRegistry {
public:
    explicit LinkRegistry(const QString& dir);
    ~LinkRegistry();
    LinkRegistry(LinkRegistry&& other) noexcept;
    LinkRegistry& operator=(LinkRegistry&&) = delete;
    LinkRegistry(const LinkRegistry&) = delete;
    LinkRegistry& operator=(const LinkRegistry&) = delete;

    // Opens the file (making it when missing) and keeps it open, so that later updates through
    // this object need no new descriptor; `records` gets what it holds. Returns 0 or an errno
    // value.
    int Hold(std::vector<LinkRecord>* records);
    // Runs `change` over the records under the lock and writes the result back. Returns 0 or
    // an errno value.
    int Update(const std::function<void(std::vector<LinkRecord>&)>& change);
    // Adds one record at the file's end under the lock, through the file Hold opened (cost
    // independent of the file's size). Returns 0 or an errno value.
    int Append(const LinkRecord& record);
    // The records; no file means none. Returns 0 or an errno value.
    int Read(std::vector<LinkRecord>& out) const;
    // The records, none also when the file cannot be read.
    std::vector<LinkRecord> Records() const;
    QString FilePath() const { return path_; }

private:
    QString path_;
    int held_ = -1;
};

// What is at folder/name before a port of that name is made.
enum class LinkPlace {
    Free,        // nothing there
    OurStale,    // a link this program made, whose maker is gone: may be replaced
    OurLive,     // a link of a port of this process
    OtherLive,   // a link of another running instance
    Foreign,     // a file, device, folder or link this program did not make
    Unreadable,  // the place cannot be examined
    RecordsUnreadable,   // a link is there, but the record of our links cannot be read
};
struct LinkPlaceInfo {
    LinkPlace place = LinkPlace::Free;
    QString target;     // OurStale: where the stale link points
    ProcessId owner;    // OtherLive: the instance that owns it
    int err = 0;        // Unreadable, RecordsUnreadable
};
// `liveHere` tells whether this process serves a port of that name right now. `known`, when
// given, stands for the folder's records (a batch keeps them in memory); otherwise the file is
// read when there is a link to judge.
LinkPlaceInfo InspectLinkPlace(const QString& dir, const QString& name,
                               const std::function<bool(const QString&)>& liveHere,
                               const RecordSet* known = nullptr);

// Makes folder/name -> target under a temporary name and renames it into place. With an empty
// `staleTarget` the place must be free; otherwise it must hold a link to staleTarget, which is
// swapped out atomically (anything else found there is put back). Returns 0 or an errno value.
int MakeLink(const QString& dir, const QString& name, const QString& target, const QString& staleTarget);

// Removes `path` only while it is a link to `target`. Returns 0 (also when nothing is there) or
// an errno value; EEXIST when something else has taken the place.
int RemoveLinkTo(const QString& path, const QString& target);

}  // namespace zelk::pty
