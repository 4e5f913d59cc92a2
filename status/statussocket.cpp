/*
 * Serves one status reply per connection on a Unix socket named after the home, and holds the
 * client that fetches it. Start clears away a dead socket file, binds, listens and connects a
 * QSocketNotifier to Accept, so the thread needs a running event loop. Accept checks who is
 * calling, writes what reply_ returns and closes. RequestStatus sends its line and reads until
 * that close, which marks the end of the reply. Both sides must build the path from the same
 * runtime folder and home text.
 */
#include "status/statussocket.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

namespace zelk {

namespace {

constexpr char kGroup[] = "dialout";
constexpr int kRequestMs = 2000;
constexpr size_t kMaxRequest = 64;

QString Errno(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

bool FillAddress(const QString& path, sockaddr_un& a, QString* why) {
    const QByteArray p = QFile::encodeName(path);
    a = {};
    a.sun_family = AF_UNIX;
    // One byte stays free for the closing zero: with Linux's 108-byte sun_path, 107 bytes fit and
    // 108 are refused.
    if (static_cast<size_t>(p.size()) >= sizeof a.sun_path) {
        if (why) *why = QStringLiteral("the socket path %1 is too long").arg(path);
        return false;
    }
    std::memcpy(a.sun_path, p.constData(), static_cast<size_t>(p.size()));
    return true;
}

// Someone answers on the socket at `path`.
bool Answered(const sockaddr_un& a) {
    // A successful connect proves a listener; a socket file whose process has ended refuses the
    // connection.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The owner, root, and the members of dialout may read the status.
bool PeerAllowed(int fd) {
    // The kernel supplies these credentials, so the caller cannot choose them. The primary group
    // comes with them; further memberships are looked up in the user database.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    if (cred.uid == 0 || cred.uid == geteuid()) return true;
    const group* g = getgrnam(kGroup);
    if (!g) return false;
    if (cred.gid == g->gr_gid) return true;
    const passwd* pw = getpwuid(cred.uid);
    if (!pw) return false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // When 64 places are too few the call returns -1 and puts the number needed into `count`, so
    // the second try has room.
    if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) return false;
    }
    for (int i = 0; i < count; ++i)
        if (groups[static_cast<size_t>(i)] == g->gr_gid) return true;
    return false;
}

// On the main thread: a reader that does not read within the time is dropped.
void WriteAll(int fd, const QByteArray& data) {
    QElapsedTimer spent;
    spent.start();
    qsizetype done = 0;
    while (done < data.size()) {
        // The clock covers the whole message and not each piece: after 1500 ms the next poll waits
        // 500 ms at most.
        const qint64 left = kRequestMs - spent.elapsed();
        pollfd p{fd, POLLOUT, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return;
        // MSG_NOSIGNAL turns a reader that has gone into an error return; otherwise SIGPIPE could
        // end the process.
        const ssize_t n = ::send(fd, data.constData() + done, static_cast<size_t>(data.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += n;
    }
}

}  // namespace

// Twelve hex digits keep the name short however long the home is, which matters for the limit on
// socket paths. The home is hashed as written, so "/srv/a" and "/srv/a/" give different sockets.
QString StatusSocketPath(const QString& runtimeDir, const QString& home) {
    const QByteArray hash = QCryptographicHash::hash(QFile::encodeName(home), QCryptographicHash::Sha1).toHex().left(12);
    return QDir::cleanPath(runtimeDir) + QStringLiteral("/status-") + QString::fromLatin1(hash) + QStringLiteral(".sock");
}

TStatusServer::TStatusServer(std::function<QByteArray()> reply, QObject* parent) : QObject(parent), reply_(std::move(reply)) {}

TStatusServer::~TStatusServer() {
    // The notifier watches fd_, so it must go before the descriptor is closed.
    notifier_.reset();
    if (fd_ >= 0) {
        close(fd_);
        // Only our own socket goes: a later run may have replaced it.
        struct stat st{};
        if (lstat(QFile::encodeName(path_).constData(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid())
            unlink(QFile::encodeName(path_).constData());
    }
}

bool TStatusServer::Start(const QString& path, QString* why) {
    sockaddr_un a;
    if (!FillAddress(path, a, why)) return false;
    const QString dir = QFileInfo(path).absolutePath();
    const QByteArray d = QFile::encodeName(dir);
    // Makes one level only: the parent folder must exist. A folder that is already there is fine.
    if (mkdir(d.constData(), 0755) != 0 && errno != EEXIST) {
        if (why) *why = QStringLiteral("%1 cannot be made: %2").arg(dir, Errno(errno));
        return false;
    }
    struct stat st{};
    // lstat does not follow links, so a symbolic link at this path counts as something other than
    // a socket and is refused.
    if (lstat(a.sun_path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            if (why) *why = QStringLiteral("%1 is there and is not a socket: it is left alone").arg(path);
            return false;
        }
        if (Answered(a)) {
            if (why) *why = QStringLiteral("another dorvek answers on %1").arg(path);
            return false;
        }
        if (st.st_uid != geteuid() && geteuid() != 0) {
            if (why) *why = QStringLiteral("%1 belongs to someone else").arg(path);
            return false;
        }
        // bind fails on a path that exists, even when nobody listens there any more.
        unlink(a.sun_path);   // left by a run that ended without removing it
    }
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        if (why) *why = Errno(errno);
        return false;
    }
    // Made with no rights for others from the start, so there is no moment it is open to all.
    const mode_t old = umask(0117);
    // The mask 0117 leaves 0660 of 0777: owner and group may read and write. The mask belongs to
    // the whole process, so it is put back right after bind.
    const bool bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const int bindErr = errno;
    umask(old);
    if (!bound || listen(fd_, 16) != 0) {
        if (why) *why = QStringLiteral("%1: %2").arg(path, Errno(bound ? errno : bindErr));
        close(fd_);
        fd_ = -1;
        return false;
    }
    path_ = path;
    if (const group* g = getgrnam(kGroup)) {
        // Root hands the group to dialout; a user can only when a member, else the socket stays the user's.
        [[maybe_unused]] int r = chown(a.sun_path, static_cast<uid_t>(-1), g->gr_gid);
    }
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &TStatusServer::Accept);
    return true;
}

// One signal may stand for several waiting clients, so the loop takes them until accept4 fails.
// fd_ is non-blocking, which makes an empty queue end the loop instead of hanging the main thread.
void TStatusServer::Accept() {
    for (;;) {
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        if (!PeerAllowed(c)) {
            WriteAll(c, QByteArrayLiteral("{\"error\":\"not allowed: the status is for the owner and the group dialout\"}\n"));
            close(c);
            continue;
        }
        // The request line is taken if it is there; there is only one question.
        char buf[kMaxRequest];
        // MSG_DONTWAIT keeps a client that sends nothing from holding up the thread; the reply
        // does not depend on the bytes read.
        [[maybe_unused]] const ssize_t n = recv(c, buf, sizeof buf, MSG_DONTWAIT);
        WriteAll(c, reply_ ? reply_() : QByteArray());
        close(c);
    }
}

bool RequestStatus(const QString& path, QByteArray& reply, QString* why) {
    sockaddr_un a;
    if (!FillAddress(path, a, why)) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (why) *why = Errno(errno);
        return false;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // Saved first, because close may change errno.
        const int e = errno;
        close(fd);
        if (why) {
            // ENOENT means there is no socket file, ECONNREFUSED a file without a listener; for
            // the user both mean that no dorvek is serving.
            if (e == ENOENT || e == ECONNREFUSED) *why = QStringLiteral("dorvek is not running on this home (no answer on %1)").arg(path);
            else if (e == EACCES || e == EPERM) *why = QStringLiteral("%1: %2 (the status is for its owner and the group dialout)").arg(path, Errno(e));
            else *why = QStringLiteral("%1: %2").arg(path, Errno(e));
        }
        return false;
    }
    const QByteArray request = QByteArrayLiteral("status\n");
    [[maybe_unused]] ssize_t w = ::send(fd, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL);
    reply.clear();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The ten seconds apply to each wait and start anew with every piece received.
        if (poll(&p, 1, 10000) <= 0) {
            if (why) *why = QStringLiteral("dorvek did not answer on %1").arg(path);
            close(fd);
            return false;
        }
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buf, n);
        // Checked after appending, so the reply can pass 64 MiB by at most one buffer of 65536
        // bytes.
        if (reply.size() > (64 << 20)) break;
    }
    close(fd);
    return true;
}

}  // namespace zelk
