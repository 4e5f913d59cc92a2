#pragma once
// Blocking TCP client: the library client that client mode and the command connection work
// through. A plain IPv4 POSIX socket underneath (non-blocking; the waits are our own polls).
//
// Threads: the object is not synchronised. A client used by one thread needs nothing more; a
// client shared by two threads (client mode: the STN sends, the NTS checks, receives and
// reconnects, the main thread sends header packets) is guarded by its owner's mutex around
// every call. Only Socket() and WaitReadable() may be called without that mutex: they only
// look at the socket and wait, so a loop can wait for data without holding the lock (a wait
// on a socket that another thread closes meanwhile ends early or at its time-out).
// Connect and Send block the calling thread (bounded by ConnectTimeout / SendTimeout), also
// for anyone waiting on the owner's mutex.
//
// Errors: Connect and Send raise ZelkError with a text that names the reason (refused, timed
// out, host not found, port out of range, connection reset ...). Every other call reports by
// its result and keeps the reason in LastError().
//
// Connection states:
//   closed     --Connect ok-->                     connected
//   closed     --Connect fails-->                  closed
//   connected  --Disconnect-->                     closed
//   connected  --read sees end of stream / error-->  closed (input buffer kept)
//   connected  --send error, or time-out after part of a block-->  closed
// A connection lost inside a read or send is only shut down; its descriptor is closed by the
// next Disconnect or Connect, which the owner runs under both of its locks.
// The input buffer is emptied by Connect and ClearInput only, so bytes that arrived before the
// peer went away can still be taken.

#include <QByteArray>
#include <QString>
#include <atomic>
#include <mutex>
#include <cstddef>
#include <vector>

namespace zelk {

class TZELKTcpClient {
public:
    TZELKTcpClient() = default;
    ~TZELKTcpClient();  // closes without telling the peer
    TZELKTcpClient(const TZELKTcpClient&) = delete;
    TZELKTcpClient& operator=(const TZELKTcpClient&) = delete;

    // Host name or dotted IPv4 address, resolved at each Connect.
    void SetHost(const QString& host) { host_ = host; }
    const QString& Host() const { return host_; }
    // 1..65535 at Connect; any other value makes Connect fail (never wrapped to 16 bits).
    void SetPort(int port) { port_ = port; }
    int Port() const { return port_; }
    // Longest wait of Connect for the handshake, ms; 0 or less: the system's own limit.
    void SetConnectTimeout(int ms) { connectTimeout_ = ms; }
    int ConnectTimeout() const { return connectTimeout_; }
    // Longest time Send waits while the peer takes no bytes at all, ms; 0 or less: no wait.
    // Keep it above the time the slowest peer needs to free room (a serial server at a low
    // baud rate drains slowly).
    void SetSendTimeout(int ms) { sendTimeout_ = ms; }
    int SendTimeout() const { return sendTimeout_; }
    // Bytes handed to one send / asked of one read call (not the kernel's socket buffers).
    void SetSendBufferSize(int bytes) { sendBufferSize_ = bytes > 0 ? bytes : kDefaultChunk; }
    int SendBufferSize() const { return sendBufferSize_; }
    void SetRecvBufferSize(int bytes) { recvBufferSize_ = bytes > 0 ? bytes : kDefaultChunk; }
    int RecvBufferSize() const { return recvBufferSize_; }
    // Connected() stops moving bytes into the input buffer at this size; the rest waits in the
    // socket, so a peer that outruns its reader is held back instead of filling memory.
    void SetInputLimit(int bytes) { inputLimit_ = bytes > 0 ? bytes : kDefaultInputLimit; }
    int InputLimit() const { return inputLimit_; }

    // Waits of Connect and Send also end (as a failure) once this descriptor is readable: an
    // eventfd that the owning worker is woken through when it must pause or end. -1: none.
    void SetCancelFd(int fd) { cancelFd_ = fd; }

    // Resolves the host and connects, waiting up to ConnectTimeout. Empties the input buffer.
    // Raises ZelkError when connected already or when the connect fails. Until it returns, the
    // client counts as closed: a shared client may call it without its owner's locks, since
    // the new socket is put in place only when the connection is made.
    void Connect();
    // Closes the socket. With `notifyPeer` the sending side is shut down first, so the peer
    // reads an orderly end of stream after all bytes already sent. Never raises.
    void Disconnect(bool notifyPeer);
    // Without reading data: closes the socket when the peer has closed with nothing left
    // unread, or reset the connection. True when no socket is left. Never raises.
    bool CheckForGracefulDisconnect();
    // Moves every byte waiting on the socket (up to InputLimit) into the input buffer. True
    // while the socket is open or the input buffer still holds bytes. Never raises: an end
    // of stream or a read error closes the socket and keeps what was read.
    bool Connected();

    int InputSize() const { return static_cast<int>(input_.size() - inputHead_); }
    // Removes up to `count` bytes from the start of the input buffer into `dest`; the count.
    int TakeInput(char* dest, int count);
    QByteArray TakeInput(int count);
    void ClearInput();

    // Sends the whole block or raises: partial sends are continued; while the peer takes
    // nothing the call waits up to SendTimeout. A send error closes the connection; so does a
    // time-out after part of the block went out (the stream could no longer be framed).
    void Send(const char* data, int length);
    void Send(const QByteArray& data) { Send(data.constData(), static_cast<int>(data.size())); }
    // Sends what the socket takes now, without waiting; never raises. Returns the count sent;
    // `error` is 0 when all went out, EAGAIN when the socket has no room for the rest, else the
    // send error (the connection is then closed as by a lost connection).
    int SendSome(const char* data, int length, int& error);

    // -1 when closed.
    int Socket() const { return fd_.load(); }
    // Waits up to `ms` until a read would not block (data, end of stream, error). False at
    // once when there is no socket.
    bool WaitReadable(int ms) const;

    QString LastError() const;

    static constexpr int kDefaultChunk = 32768;
    static constexpr int kDefaultSendTimeout = 5000;
    static constexpr int kDefaultInputLimit = 1 << 20;

private:
    void CloseSocket();
    void CloseDropped();
    void Drop();
    void Lost(int code);
    void SetLastError(const QString& text);
    QString Where() const;

    QString host_;
    int port_ = 0;
    int connectTimeout_ = 0;
    int sendTimeout_ = kDefaultSendTimeout;
    int sendBufferSize_ = kDefaultChunk;
    int recvBufferSize_ = kDefaultChunk;
    int inputLimit_ = kDefaultInputLimit;
    int cancelFd_ = -1;
    std::atomic<int> fd_{-1};
    std::atomic<int> dropped_{-1};  // shut down, closed by the next Disconnect/Connect
    std::vector<char> input_;
    size_t inputHead_ = 0;  // taken bytes before this index are compacted away lazily
    mutable std::mutex errMu_;
    QString lastError_;
};

}  // namespace zelk
