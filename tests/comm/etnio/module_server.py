#!/usr/bin/python3
"""An Ethernet I/O module as a pymodbus server (unit 255) for the client's tests.

  module_server.py HOST PORT SECONDS [mute [CONNECTIONS] | until READS WRITES]

Discrete inputs 0..15 hold the bits of the bytes 0x5A, 0xC3; after SECONDS it
prints the holding registers 256..259 (the channel configuration) and the coils
0..23 (the outputs) as bytes, and how many coil writes came, then exits.
With "until", it ends as soon as the configuration was written and READS input
reads and WRITES coil writes came (SECONDS is then only a cap).
With "mute" it accepts connections and never answers; with CONNECTIONS it ends as
soon as that many came (SECONDS is then only a cap).
"""
import os
import socket
import sys
import threading
import time

host, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
if len(sys.argv) > 4 and sys.argv[4] == "mute":
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen()
    conns = []
    enough = int(sys.argv[5]) if len(sys.argv) > 5 else None
    s.settimeout(0.1)
    end = time.time() + seconds
    while time.time() < end and (enough is None or len(conns) < enough):
        try:
            conns.append(s.accept()[0])
        except socket.timeout:
            pass
    print(f"connections {len(conns)}")
    sys.stdout.flush()
    os._exit(0)

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
from pymodbus.server import StartTcpServer

writes = [0]
reads = [0]
until = None
if len(sys.argv) > 6 and sys.argv[4] == "until":
    until = (int(sys.argv[5]), int(sys.argv[6]))


class Inputs(ModbusSequentialDataBlock):
    def getValues(self, address, count=1):
        reads[0] += 1
        return super().getValues(address, count)


class Coils(ModbusSequentialDataBlock):
    def setValues(self, address, values):
        writes[0] += 1
        super().setValues(address, values)


bits = [(0x5A >> i) & 1 for i in range(8)] + [(0xC3 >> i) & 1 for i in range(8)]
store = ModbusSlaveContext(di=Inputs(0, bits + [0] * 48), co=Coils(0, [0] * 64),
                           hr=ModbusSequentialDataBlock(0, [0] * 300), ir=ModbusSequentialDataBlock(0, [0] * 8),
                           zero_mode=True)
context = ModbusServerContext(slaves={255: store}, single=False)


def report():
    end = time.time() + seconds
    while time.time() < end:
        if until and store.getValues(3, 256, 1)[0] and reads[0] >= until[0] and writes[0] >= until[1]:
            break
        time.sleep(0.05)
    hr = store.getValues(3, 256, 4)
    co = store.getValues(1, 0, 24)
    out = [sum(co[8 * b + i] << i for i in range(8)) for b in range(3)]
    print("config " + " ".join(f"{v:04x}" for v in hr))
    print("outputs " + " ".join(f"{v:02x}" for v in out))
    print(f"coil writes {writes[0]}")
    sys.stdout.flush()
    os._exit(0)


threading.Thread(target=report, daemon=True).start()
# A second module on the same address starts while the first's connections wait out
# their close.
StartTcpServer(context=context, address=(host, port), allow_reuse_address=True)
