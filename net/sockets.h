#pragma once
// Socket layer: thin calls over non-blocking IPv4 POSIX sockets, the address and port text
// checks, and TCP keep-alive.
//
// Nothing here raises; every call reports through its result. Sockets are made non-blocking
// and close-on-exec. Error codes are Linux errno values; resolver failures are the negative
// EAI_* codes of getaddrinfo, and kSockErrPortRange marks a port outside 1..65535. The calls
// keep no state of their own and may be used from any thread; a socket belongs to the threads
// of one port.

#include "core/types.h"

#include <QString>
#include <functional>
#include <cstdint>

namespace zelk {

inline constexpr int kInvalidSocket = -1;

// A port the line rule accepts (up to 999999) but TCP cannot carry. Never wrapped to 16 bits.
inline constexpr int kSockErrPortRange = -1000;

struct TSockResult {
    int32_t socket = kInvalidSocket;  // the socket, where the call made one
    bool ok = false;                   // a pending connect counts as success
    int32_t error = 0;                 // errno (or EAI_* / kSockErrPortRange) when not ok
    QString text;
};

struct TSockPollResult {
    bool readable = false;  // data, end of stream or a reset is waiting: a read will not block
    bool writable = false;  // connected and room to send
    bool error = false;     // the connect failed or the connection broke; lastError says how
    int32_t result = 0;     // number of set flags, or -1 when the poll itself failed
    int32_t lastError = 0;  // the socket's error; EINPROGRESS while a connect is pending
};

// POSIX sockets need no library start or clean-up; both only report success so that callers
// written for the start/clean-up pairing keep working.
TSockResult SockStartup(uint16_t version);
TSockResult SockCleanup();

// IPv4 socket of `type` (SOCK_STREAM, SOCK_DGRAM), non-blocking and close-on-exec. A valid
// socket already held in `sock` is closed first so that nothing leaks.
TSockResult SockCreate(int& sock, int type, int protocol);

// Starts a TCP connect. `hostName`, when not empty, is resolved; otherwise `address` is taken
// as a dotted IPv4 address. ok with the socket in `sock` when connected or pending
// (EINPROGRESS). Refused, timed out, an unresolvable address or a port outside 1..65535 leave
// `sock` at -1. Other connect errors leave the socket open, as the caller may poll it.
TSockResult SockConnect(int& sock, const QString& hostName, const QString& address, int timeoutMs,
                        int port, int cancelFd = -1);

// A listening TCP socket on `address` (dotted; "0.0.0.0" is every local address) and `port`.
// ok with the socket in `sock`; otherwise `sock` is -1 and error says why: EADDRINUSE (taken
// by another socket), EADDRNOTAVAIL (not an address of this machine), EINVAL (not an address),
// kSockErrPortRange (outside 1..65535).
TSockResult SockListen(int& sock, const QString& address, int port, int backlog = 64);

// One accept of a pending connection, non-blocking and close-on-exec: the new socket, or -1
// with `error` (EAGAIN: none waiting; EMFILE/ENFILE: out of descriptors).
int SockAccept(int listenSock, int& error);

// Invalid socket: not ok, "Not a valid Socket". Always leaves `sock` at -1.
TSockResult SockClose(int& sock);

// One send call; -1 for an invalid socket or an error (errno kept), else the count sent.
int SockSend(int sock, const void* data, int length);

// Sends the whole block: partial sends are continued, and while the socket has no room the
// call waits up to `stallTimeoutMs` for room (each bit of progress starts the wait anew; 0 or
// less: no wait). Returns the count sent; `error` is 0 when all went out, EAGAIN when the peer
// took nothing for the whole wait (the connection may still be sound), else the send error
// (the connection is broken). `maxChunk` > 0 caps one send call.
int SockSendAll(int sock, const void* data, int length, int stallTimeoutMs, int& error,
                int maxChunk = 0);

// A send would not block (room, or an error that the send will report).
bool SockWritable(int sock);

// FIONREAD into `count`; 0 on success, -1 on failure (errno kept). Only a hint on Linux.
int SockPending(int sock, int& count);

// One read of at most `size` bytes. Result > 0: bytes delivered (also in `count`); 0: the
// peer has closed (always from a fresh read, never from stale readiness); -1: `error` tells,
// EAGAIN meaning nothing is waiting. Never writes more than `size` bytes.
int SockReceive(int sock, void* buffer, int size, int& count, int& error);

// Zero-wait look at the socket. An error flag reads and clears the socket's pending error.
TSockPollResult SockPoll(int sock);

// Wait up to `timeoutMs` (-1: no limit) until a read / a send would not block. False on
// time-out, for an invalid socket, when the poll failed, or when `cancelFd` (if given) became
// readable first (a worker told to pause or end).
bool SockWaitReadable(int sock, int timeoutMs, int cancelFd = -1);
bool SockWaitWritable(int sock, int timeoutMs, int cancelFd = -1);

// Zero-wait: the peer has closed its side or the connection broke (a reset, an error), also
// while unread data is still waiting. True for an invalid socket.
bool SockPeerGone(int sock);

// Bytes sent into the connection that the peer has not acknowledged yet, unsent ones included.
int SockOutstanding(int sock);
// How long keep-alive takes to find a dead peer with these settings (idle + interval x probes).
int KeepAliveLimitMs(int timeMs, int intervalMs);
// True when the peer has acknowledged nothing for `limitMs` although data or window probes
// wait for it: it died while we were sending (keep-alive probes do not run then). A peer that
// is alive but reads nothing answers the window probes and is never taken for dead.
bool SockSendLooksDead(int sock, int limitMs);

// Four dotted parts read as the address checks read them (decimal, blanks skipped, empty parts
// dropped), in network order. False for anything else.
bool ParseDottedAddress(const QString& text, uint32_t& addr);

// First IPv4 address of `name` in network order; 0 when it does not resolve. A dotted address
// is never read in octal or short forms: what is connected is what IsValidIP checked.
uint32_t ResolveHostAddr(const QString& name);
// The same with the reason: 0 on success, else an EAI_* code (or EAI_SYSTEM's errno).
int ResolveHostAddr(const QString& name, uint32_t& addr);
// The lookup of a name, in the form getaddrinfo answers (tests put their own in its place).
using TLookupFn = std::function<int(const QByteArray& host, uint32_t& addr)>;
// The same, giving up after `timeoutMs` (ETIMEDOUT; none when <= 0) or when `cancelFd` becomes
// readable (ECANCELED): a resolver that does not answer holds up neither a pause nor an end.
// The lookup then finishes on its own thread.
int ResolveHostAddr(const QString& name, uint32_t& addr, int timeoutMs, int cancelFd, const TLookupFn& lookup = {});

// Short name of an error code; with a name the result is `format` (default
// "Error: [%d] - [%s]") filled with code and name; a code without a name yields "".
QString SockErrorName(int code, const QString& format = QString());

// The operating system's message for an errno, EAI_* or kSockErrPortRange code, without
// trailing blanks and full stop. Every errno-to-text conversion of the socket code goes here.
QString SockSystemMessage(int code);

// "Socket error: <name or message>, on API '<api>'".
QString SockErrorText(int code, const QString& api);

// Address check. Modes: 0 unicast host, 1 listening address, 2 network mask, 4 UDP address
// (broadcast allowed), 5 as 0.
bool IsValidIP(const QString& text, int mode);

// Whole number from 1 to 999999 (the line rule; connects refuse anything above 65535).
bool IsValidPort(const QString& text, int& port);

// "address:port", split at the first ":" outside double quotes. Mode 5 takes any host text.
bool ParseIPPort(const QString& text, QString& address, int& port, int mode);

// Baud rate above 0 and the other line fields not negative.
bool LineParamsValid(const TVSPInfo& info);

// Keep-alive from GlobalSet enablekeepalive / keepalivetime / keepaliveinterval (ms, taken up
// to whole seconds, at least 1). False when switched off or when the socket refused it.
bool ApplyKeepAlive(int sock);
// The same with the values given (a worker's copy of the settings).
bool ApplyKeepAlive(int sock, bool enabled, int timeMs, int intervalMs);

}  // namespace zelk
