#pragma once
// The file-system side of the pseudo-terminal backend: the port links in the virtual port
// folder and the record of the links this program made there, so that a later run can tell
// its own stale links from files that belong to someone else.

#include <QString>
#include <cstdint>
#include <functional>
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
};

// The record is the hidden file ".dorvek-links" in the folder. Every change runs under an
// exclusive lock, so several instances may share a folder; the file is removed when empty.
class LinkRegistry {
public:
    explicit LinkRegistry(const QString& dir);
    // Runs `change` over the records under the lock and writes the result back. Returns 0 or
    // an errno value.
    int Update(const std::function<void(std::vector<LinkRecord>&)>& change);
    std::vector<LinkRecord> Records() const;
    QString FilePath() const { return path_; }

private:
    QString path_;
};

// What is at folder/name before a port of that name is made.
enum class LinkPlace {
    Free,        // nothing there
    OurStale,    // a link this program made, whose maker is gone: may be replaced
    OurLive,     // a link of a port of this process
    OtherLive,   // a link of another running instance
    Foreign,     // a file, device, folder or link this program did not make
    Unreadable,  // the place cannot be examined
};
struct LinkPlaceInfo {
    LinkPlace place = LinkPlace::Free;
    QString target;     // OurStale: where the stale link points
    ProcessId owner;    // OtherLive: the instance that owns it
    int err = 0;        // Unreadable
};
// `liveHere` tells whether this process serves a port of that name right now.
LinkPlaceInfo InspectLinkPlace(const QString& dir, const QString& name,
                               const std::function<bool(const QString&)>& liveHere);

// Makes folder/name -> target under a temporary name and renames it into place. With an empty
// `staleTarget` the place must be free; otherwise it must hold a link to staleTarget, which is
// swapped out atomically (anything else found there is put back). Returns 0 or an errno value.
int MakeLink(const QString& dir, const QString& name, const QString& target, const QString& staleTarget);

// Removes `path` only while it is a link to `target`. Returns 0 (also when nothing is there) or
// an errno value; EEXIST when something else has taken the place.
int RemoveLinkTo(const QString& path, const QString& target);

}  // namespace zelk::pty
