/*
 * Links named ports to their device nodes inside one folder and keeps a tab-separated text file
 * there telling which process made which link. Access to that file follows one pattern: open it,
 * take flock, make sure the name still leads to the locked inode, then read or change the text.
 * InspectLinkPlace compares a link with those records and asks whether the recorded process still
 * runs; the target it reports is what MakeLink needs as staleTarget to replace the link. Hold
 * leaves a descriptor in held_ that makes Append cheap, while Update uses it up.
 */
#include "vsport/pty_links.h"

#include "core/portname.h"

#include <QByteArray>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk::pty {

namespace {

const char kRegistryName[] = ".dorvek-links";

// Paths and registry text share this encoding; Parse and ReadLinkText undo it with fromLocal8Bit,
// so targets from both sources can be compared as QString.
QByteArray Native(const QString& path) { return path.toLocal8Bit(); }

// An fd that closes itself.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    // Gives up ownership without closing; Hold calls it once held_ has taken over the descriptor.
    void release() { fd_ = -1; }
private:
    int fd_;
};

bool ReadAll(int fd, QByteArray& out) {
    char buf[4096];
    out.clear();
    for (;;) {
        // Reads at an explicit offset, so a descriptor kept open by Hold is read from the start
        // whatever its file position. A 5000-byte file takes 4096 bytes at 0, 904 at 4096, then a
        // read of 0 that ends the loop.
        const ssize_t n = pread(fd, buf, sizeof buf, out.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, n);
    }
}

std::vector<LinkRecord> Parse(const QByteArray& text) {
    std::vector<LinkRecord> out;
    for (const QByteArray& line : text.split('\n')) {
        const QList<QByteArray> f = line.split('\t');
        // The empty piece after the last newline has one field and drops out here too. A line
        // skipped by Parse is also gone from the file after the next Update that writes, since
        // only parsed records are stored.
        if (f.size() != 4) continue;
        LinkRecord r;
        r.name = QString::fromLocal8Bit(f[0]);
        r.target = QString::fromLocal8Bit(f[1]);
        bool okPid = false, okStart = false;
        r.owner.pid = f[2].toLongLong(&okPid);
        r.owner.start = f[3].toULongLong(&okStart);
        // A damaged line is skipped rather than trusted.
        if (!okPid || !okStart || r.owner.pid <= 0 || !IsPlainPortName(r.name) || !r.target.startsWith('/'))
            continue;
        out.push_back(r);
    }
    return out;
}

// Must stay the inverse of Parse: Update compares this text with what it read to decide whether a
// write is needed.
QByteArray Format(const std::vector<LinkRecord>& records) {
    QByteArray out;
    for (const LinkRecord& r : records) {
        out += Native(r.name) + '\t' + Native(r.target) + '\t' + QByteArray::number(qint64(r.owner.pid)) + '\t' +
               QByteArray::number(quint64(r.owner.start)) + '\n';
    }
    return out;
}

// Has to cover the same fields as LinkRecord's operator==, because RecordSet finds records by this
// key where ApplyChanges compares them directly.
QString KeyOf(const LinkRecord& r) {
    return r.name + QLatin1Char('\t') + r.target + QLatin1Char('\t') + QString::number(r.owner.pid) +
           QLatin1Char('\t') + QString::number(r.owner.start);
}

// Writes `out` over the file's content. The new text goes first and the file is cut to its
// length after: cutting a file to zero and filling it again makes ext4 flush it to disk at
// close, which would cost milliseconds for every port.
int Rewrite(int fd, const QByteArray& out) {
    qint64 done = 0;
    while (done < out.size()) {
        const ssize_t n = pwrite(fd, out.constData() + done, out.size() - done, done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += n;
    }
    // With 120 old bytes and 80 new ones, bytes 80 to 119 are still old records until this cut, so
    // the caller must hold the exclusive lock throughout.
    return ftruncate(fd, out.size()) == 0 ? 0 : errno;
}

// True while `fd` is still the file at `path` (another instance may have removed it when it
// became empty, or made a new one).
bool StillAt(int fd, const QByteArray& path) {
    struct stat a {}, b {};
    // The open descriptor keeps its inode from being reused, so equal device and inode numbers
    // mean the same file. lstat keeps a link put at the path from passing for it.
    return fstat(fd, &a) == 0 && S_ISREG(a.st_mode) && lstat(path.constData(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Opens the registry file (never through a link) and locks it. Retries when another process
// removed the file between our open and our lock.
int OpenLocked(const QByteArray& path, bool create, int lockKind, Fd& fd) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int flags = (create ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC;
        // Closing the descriptor of the previous attempt also drops the lock taken on the removed
        // file.
        fd.reset(open(path.constData(), flags, 0644));
        if (fd.get() < 0) return errno;
        while (flock(fd.get(), lockKind) != 0) {
            if (errno != EINTR) return errno;
        }
        struct stat a {}, b {};
        if (fstat(fd.get(), &a) != 0) return errno;
        if (!S_ISREG(a.st_mode)) return EINVAL;
        // The check has to follow the lock: Update may unlink the file while we wait in flock, and
        // records written to that inode would be lost. The next attempt then makes a new file, or
        // gets ENOENT when create is false.
        if (lstat(path.constData(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) return 0;
    }
    return EAGAIN;
}

bool ReadLinkText(const QByteArray& path, QString& target) {
    char buf[4096];
    const ssize_t n = readlink(path.constData(), buf, sizeof buf);
    // A result that fills the buffer may have been cut short, so it counts as a failure instead of
    // being compared.
    if (n < 0 || n == sizeof buf) return false;
    target = QString::fromLocal8Bit(buf, n);
    return true;
}

bool IsLinkTo(const QByteArray& path, const QString& target) {
    QString now;
    return ReadLinkText(path, now) && now == target;
}

}  // namespace

QString ErrnoText(int err) {
    char buf[256];
    // The GNU strerror_r returns the text, which need not be in buf, so its return value is used.
    return QString::fromLocal8Bit(strerror_r(err, buf, sizeof buf));
}

ProcessId SelfProcess() {
    static const ProcessId self = [] {
        ProcessId p{getpid(), 0};
        QByteArray stat;
        Fd fd(open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
        if (fd.get() >= 0 && ReadAll(fd.get(), stat)) {
            // Field 22 (start time); the fields after the command name, which may hold spaces.
            const QList<QByteArray> f = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
            // Cutting after the last ')' and its space leaves field 3 at index 0, which puts field
            // 22 at index 19. When the field cannot be read, start stays 0.
            if (f.size() > 19) p.start = f[19].toULongLong();
        }
        return p;
    }();
    return self;
}

// A pid alone is not enough: if pid 812 was recorded with start 4455 and now belongs to a process
// with start 9000, the recorded owner is gone. A stat file that cannot be read counts as gone too.
bool ProcessAlive(const ProcessId& p) {
    if (p.pid <= 0) return false;
    if (p == SelfProcess()) return true;
    QByteArray stat;
    Fd fd(open(("/proc/" + QByteArray::number(qint64(p.pid)) + "/stat").constData(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || !ReadAll(fd.get(), stat)) return false;
    const QList<QByteArray> f = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return f.size() > 19 && f[19].toULongLong() == p.start;
}

// The indexes hold positions in slots_, so slots are emptied but not moved or reused. Duplicate
// records from the file each get their own slot.
RecordSet::RecordSet(const std::vector<LinkRecord>& records) {
    slots_.reserve(records.size());
    for (const LinkRecord& r : records) {
        slots_.push_back(r);
        byKey_.insert(KeyOf(r), int(slots_.size() - 1));
        byName_.insert(r.name, int(slots_.size() - 1));
    }
}

void RecordSet::Insert(const LinkRecord& r) {
    slots_.push_back(r);
    byKey_.insert(KeyOf(r), int(slots_.size() - 1));
    byName_.insert(r.name, int(slots_.size() - 1));
}

void RecordSet::Erase(int slot) {
    const LinkRecord& r = *slots_[size_t(slot)];
    // Both index entries must go before the slot is reset, since r refers to the record inside it.
    // Removing the key and slot pair leaves other records of the same name indexed.
    byKey_.remove(KeyOf(r), slot);
    byName_.remove(r.name, slot);
    slots_[size_t(slot)].reset();
}

void RecordSet::Apply(const RecordChange& change) {
    const LinkRecord& r = change.record;
    switch (change.kind) {
    case RecordChange::Add:
        if (!byKey_.contains(KeyOf(r))) Insert(r);
        break;
    case RecordChange::Remove:
        // values() returns a separate list, so Erase can change the index during the loop.
        for (int slot : byKey_.values(KeyOf(r))) Erase(slot);
        break;
    case RecordChange::DropOthers:
        // With records A, B and C under one name and B as the change's record, A and C go. If B is
        // not present, all of them go.
        for (int slot : byName_.values(r.name)) {
            if (!(*slots_[size_t(slot)] == r)) Erase(slot);
        }
        break;
    }
}

std::vector<LinkRecord> RecordSet::Named(const QString& name) const {
    QList<int> found = byName_.values(name);
    // The hash gives no useful order; slot numbers grow in file order, so sorting restores it.
    std::sort(found.begin(), found.end());
    std::vector<LinkRecord> out;
    for (int slot : found) out.push_back(*slots_[size_t(slot)]);
    return out;
}

std::vector<LinkRecord> RecordSet::ToVector() const {
    std::vector<LinkRecord> out;
    out.reserve(size_t(byKey_.size()));
    for (const auto& r : slots_)
        if (r) out.push_back(*r);
    return out;
}

void ApplyChanges(std::vector<LinkRecord>& records, const std::vector<RecordChange>& changes) {
    if (changes.empty()) return;
    if (changes.size() == 1) {
        // One change (a port made or removed outside a batch): one pass, no index to build.
        const LinkRecord& r = changes[0].record;
        switch (changes[0].kind) {
        case RecordChange::Add:
            if (std::find(records.begin(), records.end(), r) == records.end()) records.push_back(r);
            break;
        case RecordChange::Remove:
            std::erase(records, r);
            break;
        case RecordChange::DropOthers:
            std::erase_if(records, [&](const LinkRecord& x) { return x.name == r.name && !(x == r); });
            break;
        }
        return;
    }
    // From two changes on, building the index once replaces a scan of all records per change. Both
    // ways must give the same result.
    RecordSet set(records);
    for (const RecordChange& c : changes) set.Apply(c);
    records = set.ToVector();
}

LinkRegistry::LinkRegistry(const QString& dir) : path_(dir + QLatin1Char('/') + QLatin1String(kRegistryName)) {}

LinkRegistry::~LinkRegistry() {
    if (held_ >= 0) close(held_);
}

LinkRegistry::LinkRegistry(LinkRegistry&& other) noexcept : path_(other.path_), held_(other.held_) {
    // Leaves one owner of the descriptor, so it is closed once.
    other.held_ = -1;
}

int LinkRegistry::Hold(std::vector<LinkRecord>* records) {
    if (held_ >= 0) close(held_);
    held_ = -1;
    Fd fd;
    if (int err = OpenLocked(Native(path_), true, LOCK_SH, fd)) return err;
    QByteArray text;
    if (!ReadAll(fd.get(), text)) return errno;
    if (records) *records = Parse(text);
    // The descriptor stays open, so the lock has to be dropped explicitly or it would keep other
    // writers out.
    flock(fd.get(), LOCK_UN);
    held_ = fd.get();
    fd.release();
    return 0;
}

// Whatever the outcome, held_ is -1 afterwards, and closing fd on return drops the lock. `change`
// must not open the registry of this folder itself: flock treats a second open as a rival even
// within one process, so it would wait forever.
int LinkRegistry::Update(const std::function<void(std::vector<LinkRecord>&)>& change) {
    const QByteArray path = Native(path_);
    Fd fd;
    if (held_ >= 0) {
        // The file kept open by Hold, when it is still the one in the folder.
        while (flock(held_, LOCK_EX) != 0 && errno == EINTR) {
        }
        if (StillAt(held_, path)) {
            fd.reset(held_);
        } else {
            close(held_);
        }
        held_ = -1;
    }
    if (fd.get() < 0) {
        if (int err = OpenLocked(path, true, LOCK_EX, fd)) return err;
    }
    QByteArray text;
    if (!ReadAll(fd.get(), text)) return errno;
    std::vector<LinkRecord> records = Parse(text);
    change(records);
    if (records.empty()) {
        // Still under the lock: a waiter notices the file is gone and starts over.
        if (unlink(path.constData()) != 0 && errno != ENOENT) return errno;
        return 0;
    }
    const QByteArray out = Format(records);
    // An unchanged file is left unwritten.
    if (out == text) return 0;
    return Rewrite(fd.get(), out);
}

// The fast path does not parse the file, so unlike the slow one it does not notice a record that
// is already there.
int LinkRegistry::Append(const LinkRecord& record) {
    const QByteArray path = Native(path_);
    if (held_ < 0) {
        // Not held (or no longer the file in the folder): the slow way, then hold the new file.
        const int err = Update([&](std::vector<LinkRecord>& rs) { ApplyChanges(rs, {{RecordChange::Add, record}}); });
        return err ? err : Hold(nullptr);
    }
    while (flock(held_, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (!StillAt(held_, path)) {
        close(held_);
        held_ = -1;
        // held_ is now -1, so this call takes the slow path above and goes no deeper.
        return Append(record);
    }
    int err = 0;
    struct stat st {};
    QByteArray line = Format({record});
    if (fstat(held_, &st) != 0) {
        err = errno;
    } else {
        // Starting with a newline means an empty file gets no separator. If a 120-byte file ends
        // in mid-line, a 30-byte record is written as 31 bytes from offset 120.
        char last = '\n';
        if (st.st_size > 0 && pread(held_, &last, 1, st.st_size - 1) != 1) err = errno;
        if (last != '\n') line.prepend('\n');   // a cut line stays apart (and is skipped)
        for (qint64 done = 0; !err && done < line.size();) {
            const ssize_t n = pwrite(held_, line.constData() + done, line.size() - done, st.st_size + done);
            if (n < 0 && errno != EINTR) err = errno;
            if (n > 0) done += n;
        }
    }
    flock(held_, LOCK_UN);
    return err;
}

int LinkRegistry::Read(std::vector<LinkRecord>& out) const {
    out.clear();
    Fd fd;
    // A missing file is an empty registry; other errors are passed on so that InspectLinkPlace can
    // tell them apart.
    if (int err = OpenLocked(Native(path_), false, LOCK_SH, fd)) return err == ENOENT ? 0 : err;
    QByteArray text;
    if (!ReadAll(fd.get(), text)) return errno;
    out = Parse(text);
    return 0;
}

std::vector<LinkRecord> LinkRegistry::Records() const {
    std::vector<LinkRecord> out;
    Read(out);
    return out;
}

LinkPlaceInfo InspectLinkPlace(const QString& dir, const QString& name,
                               const std::function<bool(const QString&)>& liveHere, const RecordSet* known) {
    LinkPlaceInfo info;
    const QByteArray path = Native(dir + QLatin1Char('/') + name);
    struct stat st {};
    if (lstat(path.constData(), &st) != 0) {
        if (errno == ENOENT) return info;
        info.place = LinkPlace::Unreadable;
        info.err = errno;
        return info;
    }
    // The answer for every return below that finds no matching record: a non-link, an unreadable
    // link, or a link without a record.
    info.place = LinkPlace::Foreign;
    QString target;
    if (!S_ISLNK(st.st_mode) || !ReadLinkText(path, target)) return info;
    std::vector<LinkRecord> records;
    if (known) {
        records = known->Named(name);
    } else if (const int err = LinkRegistry(dir).Read(records)) {
        // Whether the link is ours cannot be told: never guess "foreign" (or "ours").
        info.place = LinkPlace::RecordsUnreadable;
        info.err = err;
        return info;
    }
    for (const LinkRecord& r : records) {
        // The target must match as well. If the record says /dev/pts/3 but the link points to
        // /dev/pts/7, somebody else has replaced it and it stays Foreign.
        if (r.name != name || r.target != target) continue;
        // Our own record without a live port is a leftover of this process, so it may be replaced
        // like that of a dead one.
        if (r.owner == SelfProcess()) info.place = liveHere(name) ? LinkPlace::OurLive : LinkPlace::OurStale;
        else info.place = ProcessAlive(r.owner) ? LinkPlace::OtherLive : LinkPlace::OurStale;
        info.target = target;
        info.owner = r.owner;
        break;
    }
    return info;
}

int MakeLink(const QString& dir, const QString& name, const QString& target, const QString& staleTarget) {
    const QByteArray path = Native(dir + QLatin1Char('/') + name);
    // The temporary name lies in the same folder because a rename cannot cross file systems; the
    // pid keeps instances apart.
    const QByteArray tmp =
        Native(dir + QLatin1String("/.") + name + QLatin1String(".tmp") + QString::number(getpid()));
    const QByteArray dest = Native(target);
    struct stat st {};
    // Only a leftover of an earlier process with our pid can be here.
    if (lstat(tmp.constData(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(tmp.constData());
    if (symlink(dest.constData(), tmp.constData()) != 0) return errno;

    if (staleTarget.isEmpty()) {
        // RENAME_NOREPLACE makes the kernel check and rename in one step, so a file that appears
        // at the last moment is not overwritten.
        if (renameat2(AT_FDCWD, tmp.constData(), AT_FDCWD, path.constData(), RENAME_NOREPLACE) == 0) return 0;
        const int err = errno;
        unlink(tmp.constData());
        return err;
    }
    // The exchange needs both names to exist, and leaves the old entry under tmp where it can be
    // examined before anything is deleted.
    if (renameat2(AT_FDCWD, tmp.constData(), AT_FDCWD, path.constData(), RENAME_EXCHANGE) != 0) {
        // The stale link went away meanwhile: the place is free now.
        int err = errno;
        if (err == ENOENT && renameat2(AT_FDCWD, tmp.constData(), AT_FDCWD, path.constData(), RENAME_NOREPLACE) == 0)
            return 0;
        if (err == ENOENT) err = errno;
        unlink(tmp.constData());
        return err;
    }
    // tmp now holds what was in place: it must be the stale link, or it goes back.
    if (lstat(tmp.constData(), &st) == 0 && S_ISLNK(st.st_mode) && IsLinkTo(tmp, staleTarget)) {
        unlink(tmp.constData());
        return 0;
    }
    // Only when the swap back worked does tmp hold our new link again.
    if (renameat2(AT_FDCWD, tmp.constData(), AT_FDCWD, path.constData(), RENAME_EXCHANGE) == 0)
        unlink(tmp.constData());
    return EEXIST;
}

int RemoveLinkTo(const QString& path, const QString& target) {
    const QByteArray p = Native(path);
    struct stat st {};
    if (lstat(p.constData(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISLNK(st.st_mode) || !IsLinkTo(p, target)) return EEXIST;
    // Someone else removing the link first gives the wanted result, so ENOENT is success.
    if (unlink(p.constData()) != 0 && errno != ENOENT) return errno;
    return 0;
}

}  // namespace zelk::pty
