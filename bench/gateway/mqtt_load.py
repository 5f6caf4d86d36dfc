#!/usr/bin/env python3
"""MQTT load for the combined run, through mosquitto_pub: publishes a rising value
to controller/r5/set (the controller's subscription sets %R5) RATE times a second
for SECONDS, and every 20th value reads %R5 back over the programming port
(proglink: the Modbus server's connections are the pollers'), counting
publishes, errors and values lost. Counters rewritten to STATUS every second.
Usage: mqtt_load.py SECONDS RATE STATUS PROGLINK PORT"""
import subprocess
import sys
import time

SECONDS, RATE, STATUS, PROGLINK, PORT = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
count = {"publishes": 0, "checks": 0, "errors": 0, "lost": 0}


def read_r5():
    r = subprocess.run([PROGLINK, "--quiet", "--port", PORT, "get", "%R5"], capture_output=True, text=True, timeout=10)
    words = r.stdout.split()
    return int(words[-1]) if r.returncode == 0 and words and words[-1].lstrip("-").isdigit() else None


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
            except (OSError, subprocess.TimeoutExpired):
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
