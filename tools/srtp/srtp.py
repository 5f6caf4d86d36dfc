#!/usr/bin/python3
"""A small SRTP client for the controller's SRTP server (TCP 18245).

HOST may carry a port (HOST:PORT); 18245 otherwise.
SRTP_TIMEOUT in the environment sets the time-out in seconds (10): the look-up of
HOST's name and the connect together, and each answer whole, end by it (an answer's
bytes add 2 ms each as they come, the time a 9600-baud line takes, up to the longest
answer), however the bytes come.

Exit codes: 0 done; 1 the server refused the request; 2 usage; 3 no answer within the
time-out (the name look-up, the connect or an answer); 4 no connection or no whole
answer: the name is unknown, the connect was refused, or the server closed or reset the
connection before its answer was whole.

  srtp.py HOST read %R1 [COUNT]        words of %R, %AI, %AQ; bytes of %I, %Q, %T, %M
  srtp.py HOST write %R701 V [V ...]   words (%R, %AI, %AQ)
  srtp.py HOST status                  model name and run flag
  srtp.py HOST priv LEVEL              change the privilege level; prints the level in force

The message is a 56-byte header (little-endian) and an optional text: byte 0 type
(2 request, 3 reply), 2-3 sequence, 4-7 text length, 9 mailbox kind (1: service
fields at 42), 31 form (192 request without text, 128 text after the header),
42 service (0 short status, 1 long status, 4 read, 7 write, 33 privilege),
43 segment selector, 44-45 index, 46-47 count. Replies: byte 31 0xD4 (data in
bytes 44-49), 0x94 (text follows), 0xD1 refused.
"""
import os
import socket
import struct
import sys
import threading
import time

AREAS = {  # prefix: (word selector, byte selector)
    "%R": 8, "%AI": 10, "%AQ": 12, "%I": 16, "%Q": 18, "%T": 20, "%M": 22,
}
PORT = 18245
TEXT_MAX = 4096  # the server's longest text
BYTE_S = 0.002  # a byte's time allowed on the line


class Deadline:
    """The time-out of one wait, and the line time of the bytes that came, up to `most`."""

    def __init__(self, seconds, most=0):
        self.end = time.monotonic() + seconds
        self.carry_left = most

    def left(self):
        return max(self.end - time.monotonic(), 0.0)

    def carry(self, n):
        n = min(n, self.carry_left)
        self.carry_left -= n
        self.end += n * BYTE_S


def timeout_s():
    return float(os.environ.get("SRTP_TIMEOUT", "10"))


class Failed(Exception):
    """No connection or no whole answer, in words: exit 4."""


def resolve_by(host, port, due):
    """HOST's first IPv4 address by the deadline: a numeric one at once; a name on a
    thread of its own, left behind when the look-up does not answer in time."""
    try:
        return socket.getaddrinfo(host, port, socket.AF_INET, socket.SOCK_STREAM, 0,
                                  socket.AI_NUMERICHOST)[0][4]
    except socket.gaierror:
        pass
    found = {}

    def look_up():
        try:
            found["at"] = socket.getaddrinfo(host, port, socket.AF_INET, socket.SOCK_STREAM)[0][4]
        except (OSError, IndexError) as e:
            found["why"] = e

    t = threading.Thread(target=look_up, daemon=True)
    t.start()
    t.join(due.left())
    if t.is_alive():
        raise SystemExit(3)
    if "at" not in found:
        why = found.get("why")
        raise Failed(f"cannot resolve {host}: {why.strerror if isinstance(why, OSError) and why.strerror else why}")
    return found["at"]


def connect_by(host, port):
    due = Deadline(timeout_s())
    at = resolve_by(host, port, due)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        left = due.left()
        if left <= 0:
            raise SystemExit(3)
        sock.settimeout(left)
        sock.connect(at)
    except BaseException:
        sock.close()
        raise
    return sock


def recv_by(sock, n, due):
    left = due.left()
    if left <= 0:
        raise SystemExit(3)
    sock.settimeout(left)
    chunk = sock.recv(n)
    due.carry(len(chunk))
    return chunk


def parse_ref(ref):
    for prefix in sorted(AREAS, key=len, reverse=True):
        if ref.upper().startswith(prefix):
            return AREAS[prefix], int(ref[len(prefix):])
    raise SystemExit(f"srtp.py: unknown reference {ref}")


def request(service, selector=0, index=0, count=0, form=0xC0, text=b"", seq=1):
    m = bytearray(56)
    m[0] = 2
    struct.pack_into("<HI", m, 2, seq, len(text))
    m[9] = 1
    m[31] = form
    m[42] = service
    m[43] = selector
    struct.pack_into("<HH", m, 44, index, count)
    return bytes(m) + text


def exchange(sock, msg):
    due = Deadline(timeout_s(), 56 + TEXT_MAX)
    sock.settimeout(due.left())
    sock.sendall(msg)
    head = b""
    while len(head) < 56:
        chunk = recv_by(sock, 56 - len(head), due)
        if not chunk:
            raise Failed("the server closed the connection before its answer was whole")
        head += chunk
    text_len = struct.unpack_from("<I", head, 4)[0]
    if text_len > TEXT_MAX:
        print(f"srtp.py: the answer announces {text_len} bytes of text, more than the server sends ({TEXT_MAX})",
              file=sys.stderr)
        raise SystemExit(1)
    text = b""
    while len(text) < text_len:
        chunk = recv_by(sock, text_len - len(text), due)
        if not chunk:
            raise Failed(f"the server closed the connection after {len(text)} of the {text_len} bytes of text "
                         "its answer announced")
        text += chunk
    return head, text


def need(data, n, what):
    """The n bytes an answer must carry for `what`; fewer: the answer is short."""
    if len(data) < n:
        raise Failed(f"the answer is short: {len(data)} bytes of {what}, {n} needed")
    return data


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    host, verb = argv[1], argv[2]
    port = PORT
    if ":" in host:
        host, port = host.rsplit(":", 1)
        port = int(port)
    try:
        return run(host, port, verb, argv)
    except (socket.timeout, SystemExit) as e:
        if isinstance(e, SystemExit) and e.code != 3:
            raise
        print(f"srtp.py: no answer from {host}:{port} within {timeout_s():g} s (SRTP_TIMEOUT)", file=sys.stderr)
        return 3
    except Failed as e:
        print(f"srtp.py: {host}:{port}: {e}", file=sys.stderr)
        return 4
    except ConnectionRefusedError:
        print(f"srtp.py: {host}:{port}: the connection was refused: is the controller running, and is this its "
              "address?", file=sys.stderr)
        return 4
    except OSError as e:
        print(f"srtp.py: {host}:{port}: the connection failed before its answer was whole: {e.strerror or e}",
              file=sys.stderr)
        return 4


def run(host, port, verb, argv):
    with connect_by(host, port) as sock:
        if verb == "read":
            selector, n = parse_ref(argv[3])
            count = int(argv[4]) if len(argv) > 4 else 1
            head, text = exchange(sock, request(4, selector, n - 1, count))
            if head[31] == 0xD1:
                print("refused")
                return 1
            data = head[44:50] if head[31] == 0xD4 else text
            if selector in (8, 10, 12):
                need(data, 2 * count, "words")
                print(" ".join(str(v) for v in struct.unpack_from(f"<{count}H", data)))
            else:
                print(" ".join(str(b) for b in need(data, count, "bytes")[:count]))
        elif verb == "write":
            selector, n = parse_ref(argv[3])
            values = [int(v, 0) for v in argv[4:]]
            text = struct.pack(f"<{len(values)}H", *values)
            head, _ = exchange(sock, request(7, selector, n - 1, len(values), form=128, text=text))
            print("written" if head[31] == 0xD4 else "refused")
            return 0 if head[31] == 0xD4 else 1
        elif verb == "status":
            head, text = exchange(sock, request(1))
            need(text, 9, "status text")
            print(f"model {text[:8].rstrip(bytes(1)).decode()} running {text[8]} privilege {head[51]}")
        elif verb == "priv":
            head, _ = exchange(sock, request(33, int(argv[3])))
            print(f"privilege {head[51]}")
        else:
            print(__doc__)
            return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
