#!/usr/bin/env python3
"""MQTT load for the combined run, through mosquitto_pub / mosquitto_sub: publishes
a rising value to controller/r5/set (the controller's subscription sets %R5) RATE
times a second for SECONDS, and after each, now and then, reads %R5 back over
Modbus (holding register 3004) with mbload's library-free twin below: counts
publishes, errors and values lost. Counters rewritten to STATUS every second.
Usage: mqtt_load.py SECONDS RATE STATUS [MODBUS_HOST]"""
import socket
import struct
import subprocess
import sys
import time

SECONDS, RATE, STATUS = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
MODBUS_HOST = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
count = {"publishes": 0, "checks": 0, "errors": 0, "lost": 0}


def read_r5():
    """%R5 over Modbus TCP (function 3, address 3004)."""
    with socket.create_connection((MODBUS_HOST, 502), timeout=2) as s:
        s.sendall(struct.pack(">HHHBBHH", 1, 0, 6, 1, 3, 3004, 1))
        data = b""
        while len(data) < 11:
            chunk = s.recv(64)
            if not chunk:
                break
            data += chunk
        return struct.unpack(">H", data[9:11])[0] if len(data) >= 11 and data[7] == 3 else None


pub = subprocess.Popen(["mosquitto_pub", "-h", "127.0.0.1", "-t", "controller/r5/set", "-l", "-q", "1"],
                       stdin=subprocess.PIPE, text=True)
end = time.time() + SECONDS
last = 0.0
v = 0
while time.time() < end:
    v = v % 30000 + 1
    try:
        pub.stdin.write("%d\n" % v)
        pub.stdin.flush()
        count["publishes"] += 1
    except BrokenPipeError:
        count["errors"] += 1
        break
    if count["publishes"] % 20 == 0:
        # The value lands once the broker and the controller's pass have passed it on.
        got = None
        for _ in range(100):
            try:
                got = read_r5()
            except OSError:
                count["errors"] += 1
            if got == v:
                break
            time.sleep(0.01)
        count["checks"] += 1
        if got != v:
            count["lost"] += 1
    time.sleep(1.0 / RATE)
    if time.time() - last >= 1:
        last = time.time()
        with open(STATUS, "w") as f:
            f.write(" ".join("%s=%d" % kv for kv in count.items()) + "\n")
pub.stdin.close()
pub.wait(timeout=10)
print(" ".join("%s=%d" % kv for kv in count.items()))
