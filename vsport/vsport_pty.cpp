// The pseudo-terminal backend of VSPort: a port is a pty master kept by this process and a
// link VSPDir/NAME -> /dev/pts/N that applications open.

#include "vsport/vsport.h"

#include "core/postqueued.h"

#include "core/portname.h"
#include "vsport/pty_driver.h"
#include "vsport/pty_links.h"

#include <QMetaObject>
#include <QSet>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk {

namespace {

using pty::Driver;
using pty::PortCore;
using pty::PortEvent;

constexpr int kMaxRead = 16384;

class PtyVSPort;

// Every port object of the process, for ResetAllPorts, and the links they serve.
std::mutex gPortsMu;
std::set<PtyVSPort*> gPorts;
QSet<QString> gServed;

// Runs its action at scope exit unless dismissed: the undo steps of CreatePort.
class Undo {
public:
    template <typename F>
    explicit Undo(F f) : f_(std::move(f)) {}
    ~Undo() {
        if (f_) f_();
    }
    Undo(const Undo&) = delete;
    Undo& operator=(const Undo&) = delete;
    void dismiss() { f_ = nullptr; }
private:
    std::function<void()> f_;
};

// The group of serial users, looked up once: reading the group database for every port adds
// up when there are many.
std::optional<gid_t> DialoutGroup() {
    static const std::optional<gid_t> gid = []() -> std::optional<gid_t> {
        if (const group* g = getgrnam("dialout")) return g->gr_gid;
        return std::nullopt;
    }();
    return gid;
}

// A prepared pseudo-terminal: raw 9600 8N1, packet mode, slave usable by the serial group.
// Returns the master (closed by the caller) or -1 with the errno value in `err` and the reason
// in `why`.
int OpenPty(QString* device, int* err, QString* why) {
    auto fail = [err, why](int e, const QString& what) {
        *err = e;
        *why = QStringLiteral("%1: %2").arg(what, pty::ErrnoText(e));
        return -1;
    };
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0) return fail(errno, QStringLiteral("no pseudo-terminal"));
    Undo closeMaster([master] { close(master); });
    char node[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, node, sizeof node) != 0)
        return fail(errno, QStringLiteral("pseudo-terminal not usable"));
    if (int e = pty::PrepareMaster(master)) return fail(e, QStringLiteral("pseudo-terminal settings refused"));
    if (geteuid() == 0) {
        // Made by root: the group of serial users may open it.
        if (const auto gid = DialoutGroup()) {
            if (chown(node, static_cast<uid_t>(-1), *gid) != 0 || chmod(node, 0660) != 0)
                return fail(errno, QString::fromLocal8Bit(node));
        }
    }
    *device = QString::fromLocal8Bit(node);
    closeMaster.dismiss();
    return master;
}

// --- The record of our links: additions appended at once, the rest written once per batch (main thread) ---

// What the running batch (or a write that failed) still has to record in one folder.
struct FolderRecords {
    explicit FolderRecords(const QString& dir) : registry(dir) {}
    // Kept open from the batch's first change, so that the write at its end needs no new
    // descriptor even when the process has run out of them meanwhile.
    pty::LinkRegistry registry;
    bool held = false;
    pty::RecordSet known;   // the file as the batch first read it, with the batch's changes
    std::vector<pty::RecordChange> pending;
};
std::map<QString, std::unique_ptr<FolderRecords>> gFolders;

// The running batch's records of `dir`, read from the file once per batch; nullptr outside a
// batch. `err` is set when the file cannot be used (nothing can be recorded then).
FolderRecords* BatchFolder(const QString& dir, int* err) {
    *err = 0;
    if (!VSPortBatch::Active()) return nullptr;
    auto& f = gFolders[dir];
    if (!f) f = std::make_unique<FolderRecords>(dir);
    if (!f->held) {
        std::vector<pty::LinkRecord> records;
        if ((*err = f->registry.Hold(&records))) return f.get();
        f->held = true;
        f->known = pty::RecordSet(records);
        for (const pty::RecordChange& c : f->pending) f->known.Apply(c);
    }
    return f.get();
}

// Writes what is pending for `dir`, then `more`, in one update of the file. When that fails the
// pending changes stay for the next write. Returns 0 or an errno value.
int WriteRecords(const QString& dir, const std::function<void(std::vector<pty::LinkRecord>&)>& more) {
    std::unique_ptr<FolderRecords> f;
    if (auto it = gFolders.find(dir); it != gFolders.end()) {
        f = std::move(it->second);
        gFolders.erase(it);
    }
    pty::LinkRegistry plain(dir);
    pty::LinkRegistry& registry = f ? f->registry : plain;
    const int err = registry.Update([&](std::vector<pty::LinkRecord>& rs) {
        if (f) pty::ApplyChanges(rs, f->pending);
        if (more) more(rs);
    });
    if (err && f && !f->pending.empty()) {
        f->held = false;   // read again by the next batch
        gFolders[dir] = std::move(f);
    }
    return err;
}

// Records `changes` in `dir`: now, or when the running batch ends. Returns 0 or an errno value.
int ChangeRecords(const QString& dir, std::vector<pty::RecordChange> changes) {
    int err = 0;
    if (FolderRecords* f = BatchFolder(dir, &err)) {
        if (err) return err;
        for (pty::RecordChange& c : changes) {
            // A new link is on file before it exists, as outside a batch: a crash before the
            // batch ends must not leave links that look foreign to the next run.
            if (c.kind == pty::RecordChange::Add && (err = f->registry.Append(c.record))) return err;
            f->known.Apply(c);
            f->pending.push_back(std::move(c));
        }
        return 0;
    }
    return WriteRecords(dir, [&](std::vector<pty::LinkRecord>& rs) { pty::ApplyChanges(rs, changes); });
}

QString RecordError(const QString& dir, int err) {
    return QStringLiteral("cannot record the link in %1: %2").arg(pty::LinkRegistry(dir).FilePath(), pty::ErrnoText(err));
}

class PtyVSPort final : public VSPort {
public:
    explicit PtyVSPort(const QString& dir) : dir_(dir), core_(std::make_shared<PortCore>()) {
        std::lock_guard lock(gPortsMu);
        gPorts.insert(this);
    }

    ~PtyVSPort() override {
        {
            std::lock_guard lock(gPortsMu);
            gPorts.erase(this);
        }
        DeletePort();
    }

    bool CreatePort(const QString& name, QString* error) override;
    int LastCreateError() const override { return lastError_; }
    bool DeletePort() override;
    QString PortName() const override { return name_; }
    QString LinkPath() const override { return linkPath_; }
    QString DevicePath() const override { return devicePath_; }

    int ReadData(char* buf, int maxCount) override;
    int RxCount() override {
        std::lock_guard lock(core_->mu);
        return static_cast<int>(core_->rx.size());
    }
    int WriteData(const char* data, int count, int timeoutMs, uint64_t session = 0) override;
    uint64_t Session() override;
    bool PortOpened() override { return core_->opened.load(); }
    int Baudrate() override { return core_->baud.load(); }
    int StopBits() override { return core_->stopBits.load(); }
    int Parity() override { return core_->parity.load(); }
    int Databits() override { return core_->exists.load() ? 8 : -1; }
    int FlowControl() override { return core_->flow.load(); }
    bool ReadLineNow(Line& out) override {
        std::lock_guard lock(core_->mu);
        pty::LineSettings ls;
        if (core_->masterFd < 0 || !pty::ReadLineSettings(core_->masterFd, ls)) return false;
        out = {ls.baud, ls.stopBits, ls.parity, ls.flow};
        return true;
    }
    int TakeFlushes() override { return core_->flushes.exchange(0); }
    // A pseudo-terminal has no modem lines: the state is only kept.
    bool SetModemLineA(bool on) override { return SetLine(0, on); }
    bool SetModemLineB(bool on) override { return SetLine(1, on); }
    bool SetModemLineC(bool on) override { return SetLine(2, on); }
    bool SetModemLineD(bool on) override { return SetLine(3, on); }
    bool SetControlFlag(bool on) override {
        controlFlag_ = on;
        return true;
    }
    bool WaitForActivity(int timeoutMs, const std::atomic<bool>* cancel = nullptr) override;
    void Interrupt() override;

private:
    bool SetLine(int i, bool on) {
        modemLines_[i] = on;
        return true;
    }
    void Deliver(const PortEvent& ev);
    void Renew();

    const QString dir_;
    const std::shared_ptr<PortCore> core_;
    // Main thread.
    QString name_, linkPath_, devicePath_;
    int lastError_ = 0;
    std::array<std::atomic<bool>, 4> modemLines_{};
    std::atomic<bool> controlFlag_{false};
};

bool ServedHere(const QString& linkPath) {
    std::lock_guard lock(gPortsMu);
    return gServed.contains(linkPath);
}

bool PtyVSPort::CreatePort(const QString& name, QString* error) {
    auto fail = [this, error](int err, const QString& why) {
        lastError_ = err;
        if (error) *error = why;
        return false;
    };
    if (core_->exists.load())
        return fail(EBUSY, QStringLiteral("this component already serves port %1").arg(name_));
    if (!IsPlainPortName(name))
        return fail(EINVAL, QStringLiteral("\"%1\" is not a plain port name (letters, digits, \"_\", \"-\", \".\"; "
                                           "at most 64 characters)").arg(name));
    const QByteArray dirNative = dir_.toLocal8Bit();
    struct stat st {};
    if (stat(dirNative.constData(), &st) != 0)
        return fail(errno, QStringLiteral("port folder %1: %2").arg(dir_, pty::ErrnoText(errno)));
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR, QStringLiteral("port folder %1 is not a folder").arg(dir_));
    if (access(dirNative.constData(), W_OK | X_OK) != 0)
        return fail(errno, QStringLiteral("port folder %1 is not writable: %2").arg(dir_, pty::ErrnoText(errno)));

    int err = 0;
    const FolderRecords* batch = BatchFolder(dir_, &err);
    if (err) return fail(err, RecordError(dir_, err));
    const QString link = dir_ + QLatin1Char('/') + name;
    const pty::LinkPlaceInfo place = pty::InspectLinkPlace(
        dir_, name, [&](const QString&) { return ServedHere(link); }, batch ? &batch->known : nullptr);
    switch (place.place) {
    case pty::LinkPlace::Free:
    case pty::LinkPlace::OurStale:
        break;
    case pty::LinkPlace::OurLive:
        return fail(EBUSY, QStringLiteral("port %1 is already served by this program").arg(link));
    case pty::LinkPlace::OtherLive:
        return fail(EBUSY, QStringLiteral("port %1 is served by another running instance (process %2)")
                               .arg(link).arg(place.owner.pid));
    case pty::LinkPlace::Foreign:
        return fail(EEXIST, QStringLiteral("%1 exists and was not made by this program; it is left alone").arg(link));
    case pty::LinkPlace::Unreadable:
        return fail(place.err, QStringLiteral("%1: %2").arg(link, pty::ErrnoText(place.err)));
    case pty::LinkPlace::RecordsUnreadable:
        return fail(place.err, QStringLiteral("%1 exists, and the record of this program's links cannot be read: %2")
                                   .arg(link, RecordError(dir_, place.err)));
    }

    QString device, why;
    const int master = OpenPty(&device, &err, &why);
    if (master < 0) return fail(err, why);
    Undo closeMaster([master] { close(master); });

    {
        std::lock_guard lock(core_->mu);
        core_->masterFd = master;
        core_->devicePath = device;
        core_->rx.clear();
        core_->paused = false;
        core_->hungUp = true;   // nobody has the slave open yet; the first open puts it to work
        core_->lastFingerprint = 0;
        core_->postedBaud = core_->postedStopBits = core_->postedParity = core_->postedFlow = -1;
        core_->rearmAtMs = 0;
        core_->baud = 9600;
        core_->stopBits = 0;
        core_->parity = 0;
        core_->flow = 0;
        core_->flushes = 0;
        ++core_->generation;
        core_->sink = [this](const PortEvent& ev) {
            PostQueued(this, [this, ev] { Deliver(ev); });
        };
    }
    closeMaster.dismiss();
    Undo detach([this] {
        Driver::Instance().Detach(core_);
        std::lock_guard lock(core_->mu);
        core_->sink = nullptr;
        close(core_->masterFd);
        core_->masterFd = -1;
    });
    if ((err = Driver::Instance().Attach(core_)))
        return fail(err, QStringLiteral("cannot watch %1: %2").arg(device, pty::ErrnoText(err)));

    const pty::LinkRecord record{name, device, pty::SelfProcess()};
    // Recorded before the link exists, so that a crash in between still leaves a known link.
    if ((err = ChangeRecords(dir_, {{pty::RecordChange::Add, record}}))) return fail(err, RecordError(dir_, err));
    Undo unrecord([&] { ChangeRecords(dir_, {{pty::RecordChange::Remove, record}}); });
    if ((err = pty::MakeLink(dir_, name, device, place.place == pty::LinkPlace::OurStale ? place.target : QString()))) {
        if (err == EEXIST)
            return fail(err, QStringLiteral("%1 appeared meanwhile and was not made by this program; it is left alone").arg(link));
        return fail(err, QStringLiteral("cannot make the link %1: %2").arg(link, pty::ErrnoText(err)));
    }

    unrecord.dismiss();
    detach.dismiss();
    // The stale link is gone; so is its record (only now: a failure above keeps both).
    if (place.place == pty::LinkPlace::OurStale) ChangeRecords(dir_, {{pty::RecordChange::DropOthers, record}});
    name_ = name;
    linkPath_ = link;
    devicePath_ = device;
    core_->exists = true;
    {
        std::lock_guard lock(gPortsMu);
        gServed.insert(link);
    }
    lastError_ = 0;
    return true;
}

bool PtyVSPort::DeletePort() {
    if (!core_->exists.load()) return true;
    {
        std::lock_guard lock(gPortsMu);
        gServed.remove(linkPath_);
    }
    // The link goes first, so that no application opens a port that is going away.
    const int linkErr = pty::RemoveLinkTo(linkPath_, devicePath_);
    const bool linkGone = linkErr == 0 || linkErr == EEXIST;   // EEXIST: someone else's file now
    if (linkGone) ChangeRecords(dir_, {{pty::RecordChange::Remove, {name_, devicePath_, pty::SelfProcess()}}});
    {
        std::lock_guard lock(core_->mu);
        core_->sink = nullptr;
        core_->exists = false;
        ++core_->generation;
        ++core_->interruptSeq;
        core_->cv.notify_all();
    }
    core_->Wake();
    Driver::Instance().Detach(core_);
    {
        std::lock_guard writer(core_->writeMu);
        std::lock_guard lock(core_->mu);
        // Closing the master hangs up an application that still has the port open.
        close(core_->masterFd);
        core_->masterFd = -1;
        core_->rx.clear();
        core_->opened = false;
        ++core_->openSeq;
        core_->baud = core_->stopBits = core_->parity = core_->flow = -1;
        core_->cv.notify_all();
    }
    name_.clear();
    linkPath_.clear();
    devicePath_.clear();
    return linkGone;
}

int PtyVSPort::ReadData(char* buf, int maxCount) {
    if (!buf || maxCount <= 0) return 0;
    std::lock_guard lock(core_->mu);
    const size_t n = core_->rx.pop(buf, static_cast<size_t>(std::min(maxCount, kMaxRead)));
    // The last bytes of a closed session are taken: the buffer goes until the next one.
    if (!core_->opened.load()) core_->rx.Release();
    if (core_->paused && core_->rx.room() >= PortCore::kRxCapacity / 2) {
        // Room again: the driver may read the master (and the application's write continues).
        core_->paused = false;
        Driver::Instance().UpdatePoll(*core_);
    }
    return static_cast<int>(n);
}

int PtyVSPort::WriteData(const char* data, int count, int timeoutMs, uint64_t session) {
    if (!data || count <= 0) return 0;
    const uint64_t seq = core_->interruptSeq.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    std::lock_guard writer(core_->writeMu);
    const int fd = core_->masterFd;   // stable while writeMu is held
    int wakeFd = -1;
    int done = 0;
    while (done < count) {
        ssize_t n = 0;
        int err = 0;
        {
            // Checked and written under the lock the driver takes to end a session: bytes never
            // go into a port no application has open (the next one would read them), nor into
            // the session of the next program when they were meant for an earlier one.
            std::lock_guard lock(core_->mu);
            if (fd < 0 || !core_->exists.load() || !core_->opened.load() || core_->interruptSeq.load() != seq) break;
            if (session != 0 && core_->SessionLocked() != session) break;
            n = write(fd, data + done, static_cast<size_t>(count - done));
            err = errno;
        }
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && err == EINTR) continue;
        if (n < 0 && err != EAGAIN) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (wakeFd < 0) {
            // Made on the first wait; a wake-up given before it existed is seen by the check above.
            wakeFd = core_->WakeFd();
            if (wakeFd >= 0) continue;
        }
        // The application is not reading: wait for room, a close or an interrupt.
        pollfd p[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
        const int r = poll(p, wakeFd >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
        if (r > 0 && (p[1].revents & POLLIN)) core_->DrainWake();
    }
    return done;
}

uint64_t PtyVSPort::Session() {
    Driver::Instance().CatchUp();
    std::lock_guard lock(core_->mu);
    return core_->SessionLocked();
}

bool PtyVSPort::WaitForActivity(int timeoutMs, const std::atomic<bool>* cancel) {
    std::unique_lock lock(core_->mu);
    const uint64_t openSeq = core_->openSeq;
    // Measured from the last wait, not from this call: an Interrupt() between a caller's check
    // of its own state and this wait (a header queued just then) must not be lost.
    const uint64_t seq = core_->waitedSeq;
    const auto woken = [&] {
        return core_->rx.size() > 0 || core_->openSeq != openSeq || core_->interruptSeq.load() != seq ||
               (cancel && cancel->load());
    };
    bool result = true;
    if (timeoutMs < 0) core_->cv.wait(lock, woken);
    else result = core_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), woken);
    core_->waitedSeq = core_->interruptSeq.load();
    return result;
}

void PtyVSPort::Interrupt() {
    {
        std::lock_guard lock(core_->mu);
        ++core_->interruptSeq;
        core_->cv.notify_all();
    }
    core_->Wake();
}

void PtyVSPort::Deliver(const PortEvent& ev) {
    // An event of a port that was deleted meanwhile (perhaps made again) is stale.
    if (ev.generation != core_->generation.load()) return;
    switch (ev.kind) {
    case PortEvent::OpenClose: emit OnOpenClose(ev.a != 0); break;
    case PortEvent::BaudRate: emit OnBaudRate(ev.a); break;
    case PortEvent::LineControl: emit OnLineControl(ev.a, ev.b, ev.c); break;
    case PortEvent::Renew: Renew(); break;
    }
}

void PtyVSPort::Renew() {
    // The last program left the port locked (TIOCEXCL) and only root may open it to unlock:
    // a fresh pseudo-terminal with the same settings takes its place behind the same link.
    if (!core_->exists.load() || core_->opened.load()) return;
    QString device, why;
    int err = 0;
    const int master = OpenPty(&device, &err, &why);
    if (master < 0) return;
    Undo closeMaster([master] { close(master); });
    {
        std::lock_guard lock(core_->mu);
        if (core_->masterFd < 0 || !pty::CarryLineSettings(core_->masterFd, master)) return;
    }
    const pty::LinkRecord record{name_, device, pty::SelfProcess()};
    if (ChangeRecords(dir_, {{pty::RecordChange::Add, record}}) != 0) return;
    if (pty::MakeLink(dir_, name_, device, devicePath_) != 0) {
        ChangeRecords(dir_, {{pty::RecordChange::Remove, record}});
        return;
    }
    closeMaster.dismiss();
    Driver::Instance().Detach(core_);
    {
        std::lock_guard writer(core_->writeMu);
        std::lock_guard lock(core_->mu);
        close(core_->masterFd);
        core_->masterFd = master;
        core_->devicePath = device;
        core_->paused = false;
        core_->hungUp = true;
        core_->lastFingerprint = 0;
        core_->rearmAtMs = 0;
    }
    Driver::Instance().Attach(core_);
    ChangeRecords(dir_, {{pty::RecordChange::Remove, {name_, devicePath_, pty::SelfProcess()}}});
    devicePath_ = device;
}

}  // namespace

std::unique_ptr<VSPort> CreateVSPort(const QString& vspDir) { return std::make_unique<PtyVSPort>(vspDir); }

bool ResetAllPorts(const QString& vspDir) {
    bool ok = true;
    // The ports' records go with the one write below (other folders': when the batch ends).
    VSPortBatch batch;
    std::vector<PtyVSPort*> ports;
    {
        std::lock_guard lock(gPortsMu);
        ports.assign(gPorts.begin(), gPorts.end());
    }
    for (PtyVSPort* p : ports) ok = p->DeletePort() && ok;

    if (!gFolders.count(vspDir) && access(pty::LinkRegistry(vspDir).FilePath().toLocal8Bit().constData(), F_OK) != 0)
        return ok;
    // Several records of one earlier run ask about the same process.
    std::map<std::pair<int64_t, uint64_t>, bool> alive;
    const int err = WriteRecords(vspDir, [&](std::vector<pty::LinkRecord>& rs) {
        std::erase_if(rs, [&](const pty::LinkRecord& r) {
            // Links of another running instance stay.
            if (!(r.owner == pty::SelfProcess())) {
                auto [it, fresh] = alive.try_emplace({r.owner.pid, r.owner.start}, false);
                if (fresh) it->second = pty::ProcessAlive(r.owner);
                if (it->second) return false;
            }
            const int e = pty::RemoveLinkTo(vspDir + QLatin1Char('/') + r.name, r.target);
            if (e == 0 || e == EEXIST) return true;   // gone, or no longer ours to remove
            ok = false;
            return false;
        });
    });
    return ok && err == 0;
}

namespace detail {

void EndPortBatch() {
    std::vector<QString> dirs;
    for (const auto& [dir, f] : gFolders) dirs.push_back(dir);
    for (const QString& dir : dirs) {
        auto it = gFolders.find(dir);
        if (it->second->held || !it->second->pending.empty()) WriteRecords(dir, nullptr);
        else gFolders.erase(it);
    }
}

}  // namespace detail

}  // namespace zelk
