#!/usr/bin/python3
"""A serial application built on pyserial, driven one command per line on stdin.

Each command gets one reply line on stdout: "ok ..." or "fail <why>".

  open PATH BAUD               open the port (8N1, no flow control)
  baud N                       change the speed; the reply holds what the line reads back
  line BAUD STOPBITS PARITY    set speed, stop bits (1, 2) and parity (N, O, E) at once
  exchange SIZE SEED MS [BPS]  send SIZE bytes of stream SEED, expect them back unchanged
                               (seeds from 1000 on carry runs of 0xFF among the random bytes);
                               with BPS, write no faster than BPS bytes a second (datagrams
                               have no flow control: the pace keeps within socket buffers)
  until-echo MS                keep sending probes until one comes back, then wait for a
                               marker so that nothing sent before it is still under way
  close | quit
"""

import random
import sys
import termios
import threading
import time

import serial

CHUNK = 65536


def reply(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def pattern(size, seed):
    data = bytearray(random.Random(seed).randbytes(size))
    if seed >= 1000:
        for off in range(0, size, 1024):
            data[off:off + 100] = b"\xff" * len(data[off:off + 100])
    return bytes(data)


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


class Peer:
    def __init__(self):
        self.port = None

    def cmd_open(self, path, baud):
        self.port = serial.Serial(path, int(baud), timeout=0.05, write_timeout=None)
        self.port.reset_input_buffer()
        return "ok"

    def cmd_baud(self, baud):
        self.port.baudrate = int(baud)
        ispeed = termios.tcgetattr(self.port.fd)[4]
        want = getattr(termios, "B%d" % int(baud))
        if ispeed != want:
            return "fail speed reads back as constant %d, not %d" % (ispeed, want)
        return "ok %s" % baud

    def cmd_line(self, baud, stopbits, parity):
        self.port.apply_settings({"baudrate": int(baud), "stopbits": int(stopbits), "parity": parity})
        return "ok"

    def cmd_exchange(self, size, seed, ms, bps=0):
        size, deadline, bps = int(size), time.monotonic() + int(ms) / 1000.0, int(bps)
        step = min(CHUNK, max(1, bps // 50)) if bps else CHUNK
        data = pattern(size, int(seed))
        errors = []

        def writer():
            try:
                start = time.monotonic()
                for off in range(0, size, step):
                    if bps:
                        time.sleep(max(0.0, start + off / bps - time.monotonic()))
                    self.port.write(data[off:off + step])
                self.port.flush()
            except Exception as e:  # reported through the reply
                errors.append(repr(e))

        # The echo comes back while we still write; one thread each, or both sides stall.
        t = threading.Thread(target=writer, daemon=True)
        t.start()
        got = bytearray()
        while len(got) < size and time.monotonic() < deadline and not errors:
            got += self.port.read(min(CHUNK, size - len(got)))
        t.join(max(0.0, deadline - time.monotonic()))
        if errors:
            return "fail write: " + errors[0]
        if len(got) < size:
            return "fail got %d of %d bytes before the deadline" % (len(got), size)
        if bytes(got) != data:
            return "fail content differs at byte %d of %d" % (first_difference(got, data), size)
        if self.port.in_waiting:
            return "fail %d bytes more than were sent" % self.port.in_waiting
        return "ok %d" % size

    def cmd_until_echo(self, ms):
        deadline = time.monotonic() + int(ms) / 1000.0
        got = bytearray()
        attempts = 0
        while b"probe-" not in got:
            if time.monotonic() >= deadline:
                return "fail no echo after %d probes" % attempts
            attempts += 1
            self.port.write(b"probe-%d;" % attempts)
            got += self.port.read(256)
        marker = b"marker-%d." % attempts
        self.port.write(marker)
        while marker not in got:
            if time.monotonic() >= deadline:
                return "fail marker did not come back"
            got += self.port.read(256)
        if not got.endswith(marker):
            return "fail bytes after the marker: %r" % bytes(got[got.index(marker) + len(marker):])
        return "ok %d" % attempts

    def cmd_close(self):
        self.port.close()
        self.port = None
        return "ok"


def main():
    peer = Peer()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            reply("ok")
            return 0
        handler = getattr(peer, "cmd_" + words[0].replace("-", "_"), None)
        if handler is None:
            reply("fail unknown command " + words[0])
            continue
        try:
            reply(handler(*words[1:]))
        except Exception as e:
            reply("fail %s: %r" % (words[0], e))
    return 0


if __name__ == "__main__":
    sys.exit(main())
