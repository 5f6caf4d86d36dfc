#!/usr/bin/python3
"""A fake Enfora Enabler-II/III GSM/GPRS modem on the host end of one of the
simulated board's serial ports, for the GSM/GPRS driver.

fake_enfora.py PORT_PATH [--model Enabler-IIIG] [--log FILE] [--drop-after N]
               [--operator-list LINE]

It answers the driver's initialisation commands with "OK" (the model to AT+GMM,
"+CSQ: 20,0", "$NETIP: ..."), "CONNECT" to ATDT/ATDP, and "NO CARRIER" the first
N seconds after the first connection (--drop-after), so that the driver redials.
Every command line received goes to the log file.

PAD over UDP: "AT$PADSRC=N" binds 127.0.0.1:N; once an ATDT to "ADDRESS/PORT" is
connected, the bytes from the serial line go to that address as UDP datagrams (one
a read) and the datagrams arriving at the source port go to the serial line, until
"+++" (back to commands, "OK") or the dropped carrier.
"""
import argparse
import os
import select
import socket
import termios
import time
import tty


def main():
    p = argparse.ArgumentParser()
    p.add_argument("port")
    p.add_argument("--model", default="Enabler-IIIG")
    p.add_argument("--log")
    p.add_argument("--drop-after", type=float, default=0)
    p.add_argument("--operator-list", default='+COPS: (2,"TOKYO","TOKYO","44010")')
    a = p.parse_args()
    fd = os.open(a.port, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    log = open(a.log, "a", buffering=1) if a.log else None
    buf = b""
    drop_at = None
    dropped = False
    udp, dest = None, None
    data_mode = False

    def out(text):
        data = text.encode("latin-1")
        while data:
            n = os.write(fd, data)
            data = data[n:]

    while True:
        r, _, _ = select.select([fd] + ([udp] if udp else []), [], [], 0.05)
        if drop_at and not dropped and time.time() >= drop_at:
            dropped = True
            data_mode = False
            out("\r\nNO CARRIER\r\n")
        if udp and udp in r:
            datagram = udp.recv(2048)
            if data_mode:
                out(datagram.decode("latin-1"))
        if fd not in r:
            continue
        buf += os.read(fd, 4096)
        if data_mode:
            at = buf.find(b"+++")
            chunk, buf = (buf, b"") if at < 0 else (buf[:at], buf[at:])
            if chunk and dest:
                udp.sendto(chunk, dest)
            if at < 0:
                continue
            data_mode = False
        while True:
            buf = buf.lstrip(b"\r\n")  # the line feed after a command's carriage return
            if buf.startswith(b"+++"):
                buf = buf[3:]
                out("\r\nOK\r\n")
                continue
            if b"\r" not in buf:
                break
            line, buf = buf.split(b"\r", 1)
            line = line.strip(b"\n").decode("latin-1").strip()
            if not line:
                continue
            if log:
                log.write(line + "\n")
            u = line.upper()
            if u == "AT+GMM":
                out("\r\n%s\r\n\r\nOK\r\n" % a.model)
            elif u == "AT+CSQ":
                out("\r\n+CSQ: 20,0\r\n\r\nOK\r\n")
            elif u == "AT+COPS=?":
                out("\r\n%s\r\n\r\nOK\r\n" % a.operator_list)
            elif u == "AT$NETIP?":
                out('\r\n$NETIP: "10.64.0.6","10.0.0.1","10.0.0.2"\r\n\r\nOK\r\n')
            elif u.startswith("AT$PADSRC="):
                if udp:
                    udp.close()
                udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                udp.bind(("127.0.0.1", int(line[10:] or "0")))
                out("\r\nOK\r\n")
            elif u.startswith("ATDT") or u.startswith("ATDP"):
                target = line[4:]
                if "/" in target and udp:
                    host, _, port = target.rpartition("/")
                    dest = (host, int(port))
                    data_mode = True
                out("\r\nCONNECT\r\n")
                if a.drop_after and drop_at is None:
                    drop_at = time.time() + a.drop_after
            elif u.startswith("AT"):
                out("\r\nOK\r\n")


main()
