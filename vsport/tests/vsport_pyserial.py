"""A real serial program on a virtual port: pyserial opens it at the given speed (default 19200),
sends "ping" and expects "pong" back. Run with Debian's /usr/bin/python3 (python3-serial)."""
import sys

import serial


def main():
    baud = int(sys.argv[2]) if len(sys.argv) > 2 else 19200
    port = serial.Serial(sys.argv[1], baud, timeout=10)
    port.write(b"ping")
    port.flush()
    reply = port.read(4)
    port.close()
    if reply != b"pong":
        print("unexpected reply %r" % reply)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
