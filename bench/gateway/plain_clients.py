#!/usr/bin/env python3
"""The peer side of the web "read" figure: PROCS processes of THREADS keep-alive
connections each (the same client library and layout as bench/web/read_clients.py)
fetching URL for SECONDS. Prints requests per second.
Usage: plain_clients.py URL SECONDS PROCS THREADS"""
import multiprocessing
import sys
import threading
import time

import requests

URL, SECONDS, PROCS, THREADS = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])


def worker(queue):
    count = [0]
    lock = threading.Lock()
    end = time.time() + SECONDS

    def run():
        http = requests.Session()
        n = 0
        while time.time() < end:
            if http.get(URL, headers={"Connection": "keep-alive"}).status_code == 200:
                n += 1
        with lock:
            count[0] += n

    threads = [threading.Thread(target=run) for _ in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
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
