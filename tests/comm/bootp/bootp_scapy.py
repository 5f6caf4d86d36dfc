#!/usr/bin/python3
"""A BOOTP client built with scapy: one request from MAC to the server on loopback.

  bootp_scapy.py MAC SERVER_PORT CLIENT_PORT WAIT_S

Prints the reply's op, xid, yiaddr, siaddr, sname and subnet mask option, or
"no reply" (exit 1) after WAIT_S seconds.
"""
import socket
import sys

from scapy.layers.dhcp import BOOTP, DHCP

COOKIE = b"\x63\x82\x53\x63"


def main(argv):
    if len(argv) != 5:
        print(__doc__)
        return 2
    mac = bytes.fromhex(argv[1].replace(":", ""))
    server, client, wait = int(argv[2]), int(argv[3]), float(argv[4])
    # 236 fixed bytes and a 64-byte vendor area: the 300 bytes of a BOOTP request.
    request = BOOTP(op=1, htype=1, hlen=6, xid=0x4321, chaddr=mac + bytes(10), options=COOKIE + b"\xff" + bytes(59))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", client))
        s.settimeout(wait)
        s.sendto(bytes(request), ("127.0.0.1", server))
        try:
            data, _ = s.recvfrom(1500)
        except socket.timeout:
            print("no reply")
            return 1
    reply = BOOTP(data)
    mask = None
    if reply.haslayer(DHCP):
        for opt in reply[DHCP].options:
            if isinstance(opt, tuple) and opt[0] == "subnet_mask":
                mask = opt[1]
    sname = reply.sname.rstrip(b"\0").decode()
    print(f"op {reply.op} xid {reply.xid:#x} yiaddr {reply.yiaddr} siaddr {reply.siaddr} sname {sname} mask {mask}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
