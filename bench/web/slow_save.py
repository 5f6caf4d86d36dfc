#!/usr/bin/python3
"""The longest web answer beside an IEC stop on slow storage (python3-requests).
A session watches IEC names (as an open page does) unless WATCH is empty, a client asks
`info` every 50 ms, every sync waits SYNC_MS (the slow-sync shim's file), `ieclink stop`.
Usage: slow_save.py URL TOOLS_WEB_DIR IECLINK SLOW_FILE SYNC_MS [WATCH...]"""
import sys
import threading
import time
import subprocess

import requests

sys.path.insert(0, sys.argv[2])
from tovia_client import Session  # noqa: E402

URL, IECLINK, SLOW, SYNC_MS, WATCH = sys.argv[1], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6:]

if WATCH:
    s = Session(URL)
    assert s.subscribe(*WATCH) == [0] * len(WATCH)
times, done = [], threading.Event()


def ask():
    http = requests.Session()
    while not done.is_set():
        t = time.monotonic()
        http.post(URL + "/Tovia/?info", timeout=300).raise_for_status()
        times.append(time.monotonic() - t)
        done.wait(0.05)


poller = threading.Thread(target=ask)
poller.start()
time.sleep(1)
with open(SLOW, "w") as f:
    f.write("%d\n" % SYNC_MS)
t = time.monotonic()
r = subprocess.run([IECLINK, "--timeout", "300000", "stop"], capture_output=True, text=True)
took = time.monotonic() - t
with open(SLOW, "w") as f:
    f.write("0\n")
time.sleep(1)
done.set()
poller.join()
print("syncs of %d ms, watching %s: ieclink stop exit %d in %.2f s; %d info answers, the longest %.3f s"
      % (SYNC_MS, " ".join(WATCH) or "nothing", r.returncode, took, len(times), max(times)))
