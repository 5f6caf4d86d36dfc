#!/usr/bin/python3
"""A fake Telit cellular modem on the host end of one of the simulated board's
serial ports: it answers the AT commands the controller's modem engine sends and
carries its sockets over real TCP on loopback.

fake_telit.py PORT_PATH [--sim ready|pin|puk] [--pin 1234] [--puk 12345678]
              [--log FILE] [--creg-searching N]

AT#SD dials 127.0.0.1 (or any address) with a real TCP connection; AT#SL listens
on 127.0.0.1:PORT; data from a socket is announced with "SRING: c,n" and read with
AT#SRECV; AT#SSENDEXT sends. SMS are kept in memory (AT+CMGS, AT+CMGL, AT+CMGD).
Every command line received goes to the log file, one a line; a line "ready" on
standard output once the port is open.
"""
import argparse
import os
import select
import socket
import termios
import tty


class Modem:
    def __init__(self, args):
        self.fd = os.open(args.port, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        self.log = open(args.log, "a", buffering=1) if args.log else None
        self.sim = args.sim
        self.pin, self.puk = args.pin, args.puk
        self.searching = args.creg_searching
        self.buf = b""
        self.mode = "cmd"  # cmd, sms (text until Ctrl-Z), send (n raw bytes)
        self.want = 0
        self.target = None
        self.sms = {}
        self.next_sms = 1
        self.socks = {}      # connection -> connected socket
        self.listeners = {}  # connection -> listening socket
        self.pending = {}    # connection -> bytes received, not yet read
        self.rung = set()    # listening connections whose caller was announced

    def out(self, text):
        data = text.encode("latin-1") if isinstance(text, str) else text
        while data:
            n = os.write(self.fd, data)
            data = data[n:]

    def reply(self, *lines, final="OK"):
        text = "".join("\r\n%s\r\n" % l for l in lines)
        if final:
            text += "\r\n%s\r\n" % final
        self.out(text)

    def command(self, line):
        if self.log:
            self.log.write(line + "\n")
        u = line.upper()
        if u.startswith("AT#ENHRST"):
            self.reply()
            for c in list(self.socks):
                self.close(c)
        elif u == "AT+CPIN?":
            state = {"ready": "READY", "pin": "SIM PIN", "puk": "SIM PUK"}[self.sim]
            self.reply("+CPIN: " + state)
        elif u.startswith("AT+CPIN="):
            code = line[8:].strip('"').split(",")[0]
            if (self.sim == "pin" and code == self.pin) or (self.sim == "puk" and code == self.puk):
                self.sim = "ready"
                self.reply()
            else:
                self.reply(final="+CME ERROR: incorrect password")
        elif u == "AT+CREG?":
            if self.searching > 0:
                self.searching -= 1
                self.reply("+CREG: 0,2")
            else:
                self.reply("+CREG: 0,1")
        elif u.startswith("AT+CMGS="):
            self.target = line[8:].strip('"')
            self.mode = "sms"
            self.out("\r\n> ")
        elif u == 'AT+CMGL="ALL"':
            lines = []
            for i, (num, text) in sorted(self.sms.items()):
                lines.append('+CMGL: %d,"STO SENT","%s",,' % (i, num))
                lines.append(text)
            self.reply(*lines)
        elif u.startswith("AT+CMGD="):
            i = int(line[8:].split(",")[0])
            if i in self.sms:
                del self.sms[i]
                self.reply()
            else:
                self.reply(final="+CMS ERROR: invalid memory index")
        elif u.startswith("AT#SGACT=1,1"):
            self.reply("#SGACT: 10.64.0.5")
        elif u.startswith("AT#SD="):
            parts = line[6:].split(",")
            conn, port, addr = int(parts[0]), int(parts[2]), parts[3].strip('"')
            try:
                s = socket.create_connection((addr, port), timeout=5)
                s.setblocking(False)
                self.socks[conn] = s
                self.pending[conn] = b""
                self.reply()
            except OSError:
                self.reply(final="NO CARRIER")
        elif u.startswith("AT#SL="):
            conn, op, port = [int(x) for x in line[6:].split(",")[:3]]
            if op == 1 and conn in self.listeners:
                pass  # listening already
            elif op == 1:
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", port))
                s.listen(1)
                self.listeners[conn] = s
            elif conn in self.listeners:
                self.listeners.pop(conn).close()
            self.reply()
        elif u.startswith("AT#SA="):
            conn = int(line[6:].split(",")[0])
            lst = self.listeners.get(conn)
            if lst is None:
                self.reply(final="ERROR")
                return
            try:
                s, _ = lst.accept()
            except BlockingIOError:
                self.reply(final="ERROR")
                return
            s.setblocking(False)
            self.socks[conn] = s
            self.pending[conn] = b""
            self.rung.discard(conn)
            self.reply()
        elif u.startswith("AT#SRECV="):
            conn, n = [int(x) for x in line[9:].split(",")[:2]]
            data = self.pending.get(conn, b"")[:n]
            self.pending[conn] = self.pending.get(conn, b"")[len(data):]
            self.out(("\r\n#SRECV: %d,%d\r\n" % (conn, len(data))).encode() + data + b"\r\n\r\nOK\r\n")
        elif u.startswith("AT#SSENDEXT="):
            conn, n = [int(x) for x in line[12:].split(",")[:2]]
            self.target = conn
            self.want = n
            self.mode = "send"
            self.out("\r\n> ")
        elif u.startswith("AT#SH="):
            self.close(int(line[6:]))
            self.reply()
        elif u == "AT#SS":
            self.reply(*["#SS: %d,%d" % (c, 2 if c in self.socks else 0) for c in range(1, 7)])
        elif u == "AT+CSQ":
            self.reply("+CSQ: 18,0")
        elif u == "AT+CGSN":
            self.reply("351234567890123")
        elif u == "AT+CNUM":
            self.reply('+CNUM: "","+15550100",145')
        elif u == "AT+COPS?":
            self.reply('+COPS: 0,0,"FAKE NET"')
        elif u == "AT+GMR":
            self.reply("12.00.007")
        elif u == "AT+GMM":
            self.reply("LE910")
        elif u == "AT#MONI":
            self.reply("#MONI: FAKE NET BSIC:00 RxQual:0 LAC:0001 Id:0001 ARFCN:1 PWR:-70dbm TA:0")
        elif u.startswith("AT$GPSP"):
            self.reply(final="ERROR")
        elif u.startswith("AT"):
            self.reply()

    def close(self, conn):
        s = self.socks.pop(conn, None)
        if s:
            s.close()
        self.pending.pop(conn, None)

    def serial(self):
        self.buf += os.read(self.fd, 4096)
        while self.buf:
            if self.mode == "send":
                take = self.buf[: self.want]
                self.buf = self.buf[len(take):]
                self.want -= len(take)
                s = self.socks.get(self.target)
                if s:
                    s.setblocking(True)
                    s.sendall(take)
                    s.setblocking(False)
                if self.want == 0:
                    self.mode = "cmd"
                    self.reply() if s else self.reply(final="ERROR")
                continue
            if self.mode == "sms":
                if b"\x1a" not in self.buf:
                    return
                text, self.buf = self.buf.split(b"\x1a", 1)
                self.sms[self.next_sms] = (self.target, text.decode("latin-1"))
                self.reply("+CMGS: %d" % self.next_sms)
                self.next_sms += 1
                self.mode = "cmd"
                continue
            if self.buf.startswith(b"+++"):
                self.buf = self.buf[3:]
                self.reply()
                continue
            if b"\r" not in self.buf:
                return
            line, self.buf = self.buf.split(b"\r", 1)
            line = line.strip(b"\n").decode("latin-1").strip()
            if line:
                self.command(line)

    def run(self):
        # The port is open and raw: what the engine sends from now on is read whole.
        print("ready", flush=True)
        while True:
            rd = [self.fd] + list(self.socks.values()) + [
                s for c, s in self.listeners.items() if c not in self.rung and c not in self.socks]
            ready, _, _ = select.select(rd, [], [], 1.0)
            for r in ready:
                if r == self.fd:
                    self.serial()
                    continue
                for c, s in list(self.listeners.items()):
                    if s is r and c not in self.socks and c not in self.rung:
                        self.rung.add(c)
                        self.out("\r\nSRING: %d\r\n" % c)
                for c, s in list(self.socks.items()):
                    if s is r:
                        try:
                            data = s.recv(4096)
                        except BlockingIOError:
                            continue
                        if not data:
                            self.close(c)
                            self.out("\r\nNO CARRIER: %d,1\r\n" % c)
                        else:
                            self.pending[c] += data
                            self.out("\r\nSRING: %d,%d\r\n" % (c, len(data)))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("port")
    p.add_argument("--sim", default="ready", choices=["ready", "pin", "puk"])
    p.add_argument("--pin", default="1234")
    p.add_argument("--puk", default="12345678")
    p.add_argument("--log")
    p.add_argument("--creg-searching", type=int, default=0)
    Modem(p.parse_args()).run()


main()
