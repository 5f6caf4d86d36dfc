#!/usr/bin/env python3
"""Web load for the combined run: WATCHERS sessions (the server keeps four) long-polling %R1 (publish,
which waits for a change) and one session writing %R621 and reading it back,
for SECONDS. Counters rewritten to STATUS every second and printed at the end:
  polls=N writes=N errors=N lost=N
Usage: web_load.py URL TOOLS_WEB_DIR SECONDS WATCHERS STATUS"""
import sys
import threading
import time

URL, TOOLS, SECONDS, WATCHERS, STATUS = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
sys.path.insert(0, TOOLS)
from tovia_client import Session  # noqa: E402

count = {"polls": 0, "writes": 0, "errors": 0, "lost": 0}
lock = threading.Lock()
end = time.time() + SECONDS


def add(key, why=None):
    with lock:
        count[key] += 1
        if why is not None and count[key] <= 3:
            print("%s: %r" % (key, why), file=sys.stderr, flush=True)


def session():
    while time.time() < end:
        try:
            return Session(URL, timeout=30)
        except Exception as e:
            add("errors", e)
            time.sleep(0.5)
    return None


def close(s):
    # The server keeps few sessions: each is given back at the end.
    try:
        s.close()
    except Exception:
        pass


def watcher():
    s = session()
    while s and time.time() < end:
        try:
            s.subscribe("@R_1_0_INT16")
            while time.time() < end:
                s.publish()
                add("polls")
        except Exception as e:
            add("errors", e)
            time.sleep(0.2)
            close(s)
            s = session()
    if s:
        close(s)


def writer():
    s = session()
    name = "@R_621_0_INT16"
    v = 0
    while s and time.time() < end:
        try:
            s.subscribe(name)
            while time.time() < end:
                v = v % 30000 + 1
                answer = s.write([(name, v)])
                if answer != [0]:
                    add("errors", answer)
                    continue
                got = s.read(name)[0].get("value")
                add("writes")
                if str(got) != str(v):
                    add("lost")
                time.sleep(0.01)
        except Exception as e:
            add("errors", e)
            time.sleep(0.2)
            close(s)
            s = session()
    if s:
        close(s)


def status():
    with lock:
        return " ".join("%s=%d" % kv for kv in count.items())


threads = [threading.Thread(target=watcher, daemon=True) for _ in range(WATCHERS)] + [threading.Thread(target=writer, daemon=True)]
for t in threads:
    t.start()
while time.time() < end:
    time.sleep(1)
    with open(STATUS, "w") as f:
        f.write(status() + "\n")
for t in threads:
    t.join(timeout=70)
print(status())
