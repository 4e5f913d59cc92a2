/*
 * Runs a Python child process behind two pipes and talks to it in lines: a command goes out, one
 * reply line comes back. SerialPeer owns the child and its pipe ends until destruction. Ask is
 * Send followed by Reply; calling the two separately lets several peers work at the same time.
 * Replies carry no tag, so they have to be read in the order the commands were sent.
 */
#pragma once
// pyserial as a serial program of the end-to-end tests (serial_peer.py behind pipes), and the
// paths of the programs under test.

#include "testing/testsupport.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zelk::e2e {

using zelk::testing::TimeScale;

inline const char* const kPython = "/usr/bin/python3";
inline const std::string kSerialPeer = ZELK_SOURCE_DIR "/tests/e2e/serial_peer.py";
inline const std::string kDorvek = ZELK_RUNTIME_DIR "/dorvek";
inline const std::string kDevsim = ZELK_RUNTIME_DIR "/devsim";

inline int Scaled(int ms) { return static_cast<int>(ms * TimeScale()); }

inline bool HavePySerial() {
    return ::access(kPython, X_OK) == 0 && std::system("/usr/bin/python3 -c 'import serial' 2>/dev/null") == 0;
}

// serial_peer.py with a pipe each way: one command line out, one reply line back.
class SerialPeer {
public:
    SerialPeer() {
        int in[2], out[2];
        // Returning early leaves pid_ at -1, so Send is false and Ask answers "gone". O_CLOEXEC
        // keeps these descriptors out of other children; the dup2 copies made below lack the flag,
        // so the peer keeps its stdin and stdout.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        std::vector<std::string> args = {kPython, kSerialPeer};
        std::vector<char*> argv = {args[0].data(), args[1].data(), nullptr};
        if (posix_spawn(&pid_, kPython, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        // The parent gives up its copies of the child's ends next. Were out[1] still open here, a
        // dead peer would never show as end of file in Reply.
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        toPeer_ = in[1];
        fromPeer_ = out[0];
    }
    ~SerialPeer() {
        if (toPeer_ >= 0) ::close(toPeer_);
        if (fromPeer_ >= 0) ::close(fromPeer_);
        // The guard matters: kill with pid -1 would signal every process this user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    SerialPeer(const SerialPeer&) = delete;
    SerialPeer& operator=(const SerialPeer&) = delete;

    // Sends one command without waiting for its reply.
    bool Send(const std::string& command) {
        const std::string line = command + "\n";
        return pid_ > 0 && ::write(toPeer_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    // The next reply, or "timeout" / "gone" when none came in `ms`.
    std::string Reply(int ms = 10000) {
        // `ms` is scaled here, so callers pass the plain value; one already put through Scaled
        // would be stretched twice. The deadline is fixed once, so partial lines don't prolong the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(ms));
        for (;;) {
            // The buffer comes before the pipe because one read may bring several lines: from "ok
            // 1\nok 2\n" this call returns "ok 1" and the next finds "ok 2" without reading.
            const size_t eol = buffer_.find('\n');
            if (eol != std::string::npos) {
                std::string reply = buffer_.substr(0, eol);
                buffer_.erase(0, eol + 1);
                return reply;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "timeout";
            pollfd p{fromPeer_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again; the check of the time left ends
            // the loop.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(fromPeer_, buf, sizeof buf);
            if (n <= 0) return "gone";
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    std::string Ask(const std::string& command, int ms = 10000) { return Send(command) ? Reply(ms) : "gone"; }

private:
    pid_t pid_ = -1;
    int toPeer_ = -1, fromPeer_ = -1;
    std::string buffer_;
};

// rfind with position 0 only tries the start, so "ok 4096" passes while "timeout" and "gone" fail.
inline bool Ok(const std::string& reply) { return reply.rfind("ok", 0) == 0; }

// serial_peer.py's command: send `size` bytes of stream `seed`, expect them back in `ms`.
inline std::string Exchange(size_t size, uint64_t seed, int ms, int bytesPerSecond = 0) {
    // With a time scale of 1, Exchange(4096, 7, 10000) gives "exchange 4096 7 10000"; a positive
    // rate is appended as a fourth number.
    std::string cmd = "exchange " + std::to_string(size) + " " + std::to_string(seed) + " " + std::to_string(Scaled(ms));
    if (bytesPerSecond > 0) cmd += " " + std::to_string(bytesPerSecond);
    return cmd;
}

}  // namespace zelk::e2e
