/*
 * Reads and changes the line settings of a pseudo-terminal through its master: on Linux, termios
 * requests on a master act on the slave side. PrepareMaster sets up raw mode, EXTPROC and packet
 * mode; ReadLineSettings later turns what a program has set into plain numbers and a fingerprint.
 * No state is kept between calls, and a change of settings reads the whole structure, edits it and
 * writes it back.
 */
#include "vsport/pty_termios.h"

// termios2 (exact speeds) comes from the kernel headers; glibc's <termios.h> must stay out.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zelk::pty {

namespace {

constexpr tcflag_t kCookedLocal = ICANON | ECHO | ECHONL | ISIG | IEXTEN;
constexpr tcflag_t kCookedInput = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                  IXANY | IUCLC | INPCK;

bool Get(int fd, termios2& t) {
    while (ioctl(fd, TCGETS2, &t) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

bool Set(int fd, const termios2& t) {
    while (ioctl(fd, TCSETS2, &t) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Speeds, stop bits, PARODD, CMSPAR and CRTSCTS stay as they are, while IXON and IXOFF are cleared
// with the other input flags.
void MakeRaw(termios2& t) {
    t.c_iflag &= ~kCookedInput;
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~kCookedLocal;
    t.c_cflag &= ~(CSIZE | PARENB);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

uint64_t Fingerprint(const termios2& t) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xff;
            h *= 1099511628211ull;
        }
    };
    mix(t.c_iflag);
    mix(t.c_oflag);
    mix(t.c_cflag);
    // EXTPROC is left out so that switching it with SetExtproc does not look like a change of line
    // settings.
    mix(t.c_lflag & ~static_cast<tcflag_t>(EXTPROC));
    mix(t.c_line);
    for (cc_t c : t.c_cc) mix(c);
    mix(t.c_ispeed);
    mix(t.c_ospeed);
    return h;
}

}  // namespace

int PrepareMaster(int masterFd) {
    termios2 t{};
    if (!Get(masterFd, t)) return errno;
    MakeRaw(t);
    t.c_cflag &= ~(CBAUD | CBAUDEX | CSTOPB | PARODD | CMSPAR | CRTSCTS | (CBAUD << IBSHIFT));
    // BOTHER makes the kernel take both speeds as plain numbers from c_ispeed and c_ospeed.
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = t.c_ospeed = 9600;
    t.c_lflag |= EXTPROC;
    if (!Set(masterFd, t)) return errno;
    int on = 1;
    if (ioctl(masterFd, TIOCPKT, &on) != 0) return errno;
    bool opened = false;
    // Opening and closing the slave once makes the master report hang-up until a program opens it.
    // Failing to open it is the error that counts here.
    if (const int err = ResetSlave(masterFd, &opened); !opened) return err;
    return 0;
}

bool ReadLineSettings(int masterFd, LineSettings& out) {
    termios2 t{};
    if (!Get(masterFd, t)) return false;
    out.baud = (t.c_cflag & CBAUD) == B0 ? 0 : static_cast<int>(t.c_ospeed);
    out.stopBits = (t.c_cflag & CSTOPB) ? 2 : 0;
    // PARENB itself is cleared by the kernel; PARODD and CMSPAR survive.
    const tcflag_t par = t.c_cflag & (PARODD | CMSPAR);
    // Without PARENB, even parity cannot be told from none, so both give 0; PARODD with CMSPAR is
    // mark (3), CMSPAR alone space (4).
    out.parity = par == (PARODD | CMSPAR) ? 3 : par == CMSPAR ? 4 : par == PARODD ? 1 : 0;
    out.flow = (t.c_cflag & CRTSCTS) ? 2 : (t.c_iflag & (IXON | IXOFF)) ? 1 : 0;
    out.raw = !(t.c_lflag & (ICANON | ECHO | ISIG)) && !(t.c_iflag & (IXON | IXOFF));
    out.extproc = (t.c_lflag & EXTPROC) != 0;
    out.fingerprint = Fingerprint(t);
    return true;
}

bool SetExtproc(int masterFd, bool on) {
    termios2 t{};
    if (!Get(masterFd, t)) return false;
    if (on) t.c_lflag |= EXTPROC;
    else t.c_lflag &= ~static_cast<tcflag_t>(EXTPROC);
    return Set(masterFd, t);
}

bool RestoreRaw(int masterFd) {
    termios2 t{};
    if (!Get(masterFd, t)) return false;
    termios2 raw = t;
    MakeRaw(raw);
    raw.c_lflag |= EXTPROC;
    // Skips the write when nothing differs; speeds need no compare because MakeRaw leaves them
    // alone.
    if (raw.c_iflag == t.c_iflag && raw.c_oflag == t.c_oflag && raw.c_lflag == t.c_lflag &&
        raw.c_cflag == t.c_cflag && raw.c_cc[VMIN] == t.c_cc[VMIN] && raw.c_cc[VTIME] == t.c_cc[VTIME])
        return true;
    return Set(masterFd, raw);
}

bool CarryLineSettings(int fromMaster, int toMaster) {
    termios2 t{};
    if (!Get(fromMaster, t)) return false;
    MakeRaw(t);
    t.c_lflag |= EXTPROC;
    return Set(toMaster, t);
}

int ResetSlave(int masterFd, bool* opened) {
    *opened = false;
    // Opens the slave through the master, without its path; O_NOCTTY keeps it from becoming our
    // controlling terminal.
    const int peer = ioctl(masterFd, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (peer < 0) return errno;
    *opened = true;
    int err = 0;
    if (ioctl(peer, TCFLSH, TCIFLUSH) != 0) err = errno;
    // Tried even after a failed flush, so that exclusive mode left by a program is still lifted;
    // the first error is the one returned.
    if (ioctl(peer, TIOCNXCL) != 0 && err == 0) err = errno;
    close(peer);
    return err;
}

}  // namespace zelk::pty
