#!/usr/bin/env python3
"""Python clients reading ten subscribed registers over the web server: PROCS processes,
one session each, THREADS keep-alive connections per session (the X-Tovia counter allows
eight requests of a session in flight). Prints requests per second.
Usage: read_clients.py URL TOOLS_WEB_DIR SECONDS PROCS THREADS"""
import multiprocessing
import sys
import threading
import time

URL, TOOLS, SECONDS, PROCS, THREADS = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
sys.path.insert(0, TOOLS)
import requests  # noqa: E402
from tovia_client import Session  # noqa: E402

NAMES = ["@R_%d_0_INT16" % (1 + i) for i in range(10)]


def worker(queue):
    s = Session(URL)
    s.subscribe(*NAMES)
    lock = threading.Lock()
    count = [0]
    end = time.time() + SECONDS

    def run():
        http = requests.Session()
        while time.time() < end:
            with lock:
                s.cnonce += 1
                n = s.cnonce
            r = http.post(s.url + "read", data={"address[]": NAMES}, headers={"X-Tovia": s.header(n), "Connection": "keep-alive"})
            if r.status_code == 200 and "result" in r.json():
                with lock:
                    count[0] += 1

    threads = [threading.Thread(target=run) for _ in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    s.close()
    queue.put(count[0])


if __name__ == "__main__":
    q = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=worker, args=(q,)) for _ in range(PROCS)]
    for p in procs:
        p.start()
    total = sum(q.get() for _ in procs)
    for p in procs:
        p.join()
    print("%.0f" % (total / SECONDS))
