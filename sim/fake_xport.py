#!/usr/bin/python3
"""The option Ethernet board's module (io_slot1=0x720F) of the simulated board: a
serial-to-TCP bridge.

python3 sim/fake_xport.py ROOT [--listen PORT] [--data ttySP0]

It answers the module's set-up dialogue on the host end of serial slot 2
(ROOT/sim/serial/ttySP2): "x" enters the set-up mode, then the prompts, then
"Parameters stored". It then listens on 127.0.0.1 at the port the dialogue set
("Port No", 502 for Modbus over TCP; --listen picks another one here) and moves
the bytes of one TCP client to and from the data line, the host end of serial
port 0 (--data names another). Every answer and the port go to
ROOT/sim/xport.log ("answer PROMPT: TEXT", "listening PORT", "client").
"""
import argparse
import os
import select
import socket
import termios
import time
import tty

# The prompts and how each is answered: a line (up to a carriage return), a
# single character, or two lines.
PROMPTS = [
    ("Your choice ? ", "line"), ("IP Address : ", "line"), ("Set Gateway IP Address (N) ? ", "char"),
    ("Gateway IP addr ", "line"), ("Netmask: Number of Bits for Host Part (0=default) (0) ", "line"),
    ("Change telnet config password (N) ? ", "char"), ("Your choice ? ", "line"),
    ("Baudrate (9600) ? ", "line"), ("I/F Mode (4C) ? ", "line"), ("Flow (00) ? ", "line"),
    ("Port No (10001) ? ", "line"), ("ConnectMode (C0) ? ", "line"),
    ("Send '+++' in Modem Mode (Y) ? ", "char"), ("Auto increment source port (N) ? ", "char"),
    ("Remote IP Address : ", "line"), ("Remote Port (0) ? ", "line"), ("DisConnMode (00) ? ", "line"),
    ("FlushMode (00) ? ", "line"), ("DisConnTime (00:00) ? ", "two"), ("SendChar 1 (00) ? ", "line"),
    ("SendChar 2 (00) ? ", "line"), ("Your choice ? ", "line"),
]


def open_raw(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return fd


def main():
    p = argparse.ArgumentParser()
    p.add_argument("root")
    p.add_argument("--listen", type=int, default=0)
    p.add_argument("--data", default="ttySP0")
    a = p.parse_args()
    os.makedirs(os.path.join(a.root, "sim"), exist_ok=True)
    log = open(os.path.join(a.root, "sim/xport.log"), "a", buffering=1)
    # The board makes the serial ports as the controller starts.
    for name in ("ttySP2", a.data):
        while not os.path.exists(os.path.join(a.root, "sim/serial", name)):
            time.sleep(0.05)
    setup = open_raw(os.path.join(a.root, "sim/serial/ttySP2"))
    data = open_raw(os.path.join(a.root, "sim/serial", a.data))
    listener, client = None, None
    step, got, lines = -1, b"", 0  # -1: bridging, waiting for "x"
    log.write("ready\n")

    def say(text):
        os.write(setup, text.encode())

    while True:
        fds = [setup, data] + [s for s in (listener, client) if s is not None]
        r, _, _ = select.select(fds, [], [], 0.5)
        if setup in r:
            for b in os.read(setup, 256):
                c = bytes([b])
                if step == -1:
                    if c == b"x":
                        step, got = -2, b""
                        say("*** Setup Mode ***\r\n")
                    continue
                if step == -2:  # the carriage return that confirms the set-up mode
                    if c == b"\r":
                        step, got, lines = 0, b"", 0
                        say(PROMPTS[0][0])
                    continue
                prompt, kind = PROMPTS[step]
                got += c
                if kind == "char" or (c == b"\r" and (kind == "line" or lines == 1)):
                    text = got.decode(errors="replace").strip()
                    log.write("answer %s: %s\n" % (prompt.strip(), text))
                    if prompt.startswith("Port No"):
                        port = a.listen or int(text or "10001")
                        if listener is not None:
                            listener.close()
                        listener = socket.socket()
                        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                        listener.bind(("127.0.0.1", port))
                        listener.listen(1)
                        log.write("listening %s %d\n" % (text, port))
                    got, lines = b"", 0
                    step += 1
                    if step == len(PROMPTS):
                        step = -1
                        say("\r\nParameters stored ...\r\n")
                    else:
                        say(PROMPTS[step][0])
                elif c == b"\r":
                    lines += 1
        if listener is not None and listener in r:
            conn, _ = listener.accept()
            if client is not None:
                client.close()
            client = conn
            log.write("client\n")
        if client is not None and client in r:
            chunk = client.recv(4096)
            if not chunk:
                client.close()
                client = None
            else:
                os.write(data, chunk)
        if data in r:
            try:
                chunk = os.read(data, 4096)
            except BlockingIOError:
                chunk = b""
            if chunk and client is not None:
                client.sendall(chunk)


if __name__ == "__main__":
    main()
