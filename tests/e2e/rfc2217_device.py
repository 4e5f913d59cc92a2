#!/usr/bin/python3
"""A serial device server that speaks the Telnet port control through pyserial's own
rfc2217.PortManager, on 127.0.0.1, with an echo device behind a pseudo-terminal.

  rfc2217_device.py READY_FILE LOG_FILE

Listens on a free loopback port and writes it to READY_FILE. Serves one connection at a time.
Every line setting the client makes is appended to LOG_FILE as "line BAUD STOPBITS PARITY"
(stop bits and parity read back from the pseudo-terminal with termios), and "data-at ..." with
the same fields whenever data arrives under other settings than the data before it. Ends on SIGTERM.
"""

import os
import socket
import sys
import termios
import threading
import traceback
import tty

import serial
import serial.rfc2217


class PtySerial(serial.Serial):
    """A pseudo-terminal has no modem lines: CTS and DSR on, RI and CD off."""

    cts = property(lambda self: True)
    dsr = property(lambda self: True)
    ri = property(lambda self: False)
    cd = property(lambda self: False)

    def _update_dtr_state(self):
        pass

    def _update_rts_state(self):
        pass


class Writer:
    """What PortManager writes its answers to."""

    def __init__(self, sock):
        self.sock = sock

    def write(self, data):
        self.sock.sendall(data)


def main():
    ready, log_path = sys.argv[1], sys.argv[2]
    master, slave = os.openpty()
    tty.setraw(master)
    ser = PtySerial(os.ttyname(slave), 9600, timeout=0.05)

    def echo():
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:
                return
            os.write(master, data)

    threading.Thread(target=echo, daemon=True).start()

    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    with open(ready + ".tmp", "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.rename(ready + ".tmp", ready)

    state = {"last": None, "data_at": None}
    while True:
        conn, _ = listener.accept()
        try:
            serve(conn, ser, slave, log_path, state)
        except Exception:  # a device server outlives a broken connection; the log says why
            traceback.print_exc()
            sys.stderr.flush()
        conn.close()


def serve(conn, ser, slave, log_path, state):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    manager = serial.rfc2217.PortManager(ser, Writer(conn))
    alive = [True]

    def to_network():
        while alive[0]:
            try:
                data = ser.read(ser.in_waiting or 1)
                if data:
                    conn.sendall(b"".join(manager.escape(data)))
                manager.check_modem_lines()
            except (OSError, serial.SerialException):
                break

    t = threading.Thread(target=to_network, daemon=True)
    t.start()
    try:
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                break
            if not data:
                break
            # Settings and data in the order they came: a setting takes effect before the
            # data that follows it in the stream.
            for chunk in manager.filter(data):
                attrs = termios.tcgetattr(slave)
                stop = 2 if attrs[2] & termios.CSTOPB else 1
                parity = "O" if attrs[2] & termios.PARODD else "N"   # the kernel clears PARENB
                now = "%d %d %s" % (ser.baudrate, stop, parity)
                lines = []
                if now != state["last"]:
                    state["last"] = now
                    lines.append("line " + now)
                if chunk and now != state["data_at"]:
                    state["data_at"] = now
                    lines.append("data-at " + now)
                if lines:
                    with open(log_path, "a") as f:
                        f.write("\n".join(lines) + "\n")
                ser.write(chunk)
    finally:
        alive[0] = False
        t.join()


if __name__ == "__main__":
    main()
