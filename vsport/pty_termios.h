#pragma once
// Line settings of a pseudo-terminal, read and changed from its master. The only place of the
// backend that knows termios; every call here works on the slave's settings through the master.

#include <cstdint>

namespace zelk::pty {

// What a pseudo-terminal keeps of the application's settings. The kernel forces 8 data bits
// without parity, so even parity cannot be told from none.
struct LineSettings {
    int baud = 0;          // output speed; 0 = "hang up"
    int stopBits = 0;      // 0 = one, 2 = two
    int parity = 0;        // 0 none, 1 odd, 3 mark, 4 space
    int flow = 0;          // 0 none, 1 XON/XOFF, 2 RTS/CTS
    bool raw = false;      // no canonical mode, echo, signals or XON/XOFF: EXTPROC does no harm
    bool extproc = false;
    uint64_t fingerprint = 0;   // every field except EXTPROC, to see "nothing changed"
};

// Raw mode, 9600 8N1, EXTPROC and packet mode on a fresh master; the slave is opened and closed
// once, so that the master reports hang-up until an application opens it. Returns 0 or an
// errno value.
int PrepareMaster(int masterFd);

// False when the master cannot be asked (closed or hung up beyond use).
bool ReadLineSettings(int masterFd, LineSettings& out);

// Sets or clears EXTPROC, keeping everything else as it is right now.
bool SetExtproc(int masterFd, bool on);

// Puts the raw flags back (so the next application starts clean) but keeps speed, stop bits
// and parity, so that no line event follows.
bool RestoreRaw(int masterFd);

// Gives a fresh master the speed, stop bits and parity of another, in raw mode.
bool CarryLineSettings(int fromMaster, int toMaster);

// Opens the slave through the master without a path (TIOCGPTPEER), throws away what the
// application left unread and clears TIOCEXCL. Returns 0 or an errno value (EBUSY: locked
// with TIOCEXCL, and we may not override that). `opened` tells whether the slave was opened
// and closed once.
int ResetSlave(int masterFd, bool* opened);

}  // namespace zelk::pty
