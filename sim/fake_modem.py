#!/usr/bin/python3
"""A Hayes modem on the simulated board's modem port: python3 sim/fake_modem.py ROOT.

It answers on the host end of "/dev/ttySP2" (ROOT/sim/serial/ttySP2) with numeric
results (V0): echoes commands until ATE0, "0" for OK, "10" (a CONNECT with speed)
after ATD, after which it raises carrier detect through the slot-1 module
(din=1 in ROOT/sim/io/slot1.in; the board needs io_slot1=0x700F). DTR is that
module's line (bit 0x08 of lines= in ROOT/sim/io/slot1.out, set while DTR is low):
DTR dropping ends the call. --silent answers nothing. Every line it takes and every
DTR change goes to ROOT/sim/modem.log ("rx TEXT", "dtr low", "dtr high after N ms").
"""
import os
import select
import sys
import termios
import time
import tty


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if not args:
        print(__doc__)
        return 2
    root = args[0]
    silent = "--silent" in sys.argv
    port = os.path.join(root, "sim/serial/ttySP2")
    out_path = os.path.join(root, "sim/io/slot1.out")
    in_path = os.path.join(root, "sim/io/slot1.in")
    log = open(os.path.join(root, "sim/modem.log"), "a", buffering=1)
    fd = os.open(port, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(fd, termios.TCSANOW, attrs)

    def carrier(on):
        os.makedirs(os.path.dirname(in_path), exist_ok=True)
        with open(in_path + ".tmp", "w") as f:
            f.write("din=%d\n" % (1 if on else 0))
        os.replace(in_path + ".tmp", in_path)

    def dtr_low():
        try:
            with open(out_path) as f:
                for line in f:
                    if line.startswith("lines="):
                        return int(line.split("=")[1], 16) & 0x08 != 0
        except OSError:
            pass
        return False

    def say(text):
        if not silent:
            os.write(fd, text.encode())

    echo = True
    buf = b""
    connected = False
    low_since = None
    carrier(False)
    log.write("ready\n")
    while True:
        r, _, _ = select.select([fd], [], [], 0.005)
        low = dtr_low()
        if low and low_since is None:
            low_since = time.monotonic()
            log.write("dtr low\n")
            if connected:
                connected = False
                carrier(False)
        elif not low and low_since is not None:
            log.write("dtr high after %d ms\n" % int((time.monotonic() - low_since) * 1000))
            low_since = None
        if not r:
            continue
        data = os.read(fd, 256)
        if not data:
            continue
        for b in data:
            c = bytes([b])
            if c == b"\n":
                continue
            if c != b"\r":
                buf += c
                if buf == b"+++":
                    log.write("rx +++\n")
                    buf = b""
                    say("0\r")
                continue
            line = buf.decode(errors="replace").strip()
            buf = b""
            if not line:
                continue
            log.write("rx %s\n" % line)
            if echo:
                say(line + "\r\n")
            up = line.upper()
            if up.startswith("ATE0"):
                echo = False
                say("0\r")
            elif up.startswith("ATD"):
                if not silent:
                    # Carrier detect is up before the CONNECT, as on a real modem; the
                    # board looks at the module's inputs every 50 ms.
                    connected = True
                    carrier(True)
                    time.sleep(0.2)
                say("10\r")
            elif up.startswith("AT"):
                say("0\r")
            else:
                say("4\r")


if __name__ == "__main__":
    sys.exit(main())
