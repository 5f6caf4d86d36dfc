#!/usr/bin/env python3
"""Web clients of a combined load: LONGPOLLS sessions that long-poll (half on %R1, which
changes every scan, half on %R600, which nothing changes: their publishes wait), each on
one keep-alive connection, and a prober that asks "info" on a new connection every 0.2 s.
Runs SECONDS; prints the counts and every failure (a long poll that ends without its
answer, a refused or unanswered new connection), and exits 1 when there was any.
Usage: load_clients.py HOST PORT SECONDS [LONGPOLLS]"""
import hashlib
import http.client
import json
import sys
import threading
import time
import urllib.parse

HOST, PORT, SECONDS = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
LONGPOLLS = int(sys.argv[4]) if len(sys.argv) > 4 else 4
END = time.time() + SECONDS
lock = threading.Lock()
counts = {"publish": 0, "probe": 0}
failures = []


def fail(what):
    with lock:
        failures.append("%.1f s: %s" % (SECONDS - (END - time.time()), what))


def post(conn, method, fields, header=None, keep=True):
    body = urllib.parse.urlencode(fields, doseq=True)
    h = {"Content-Type": "application/x-www-form-urlencoded"}
    if keep:
        h["Connection"] = "keep-alive"
    if header:
        h["X-Tovia"] = header
    conn.request("POST", "/Tovia/?" + method, body, h)
    r = conn.getresponse()
    data = r.read()
    return json.loads(data)


class Session:
    def __init__(self, name):
        self.conn = http.client.HTTPConnection(HOST, PORT, timeout=90)
        r = post(self.conn, "createsession", {"user": "load", "timeout": "60"})
        if "result" not in r:
            raise RuntimeError("createsession: %s" % r)
        self.id, self.secret = r["result"]["sessionid"], r["result"]["secret"]
        self.cnonce = 0
        self.call("createsubscription", {})
        self.call("subscribedata", {"subscriptionid": "1", "address[]": [name]})

    def call(self, method, fields):
        self.cnonce += 1
        digest = hashlib.md5(("%s:%s:%d" % (self.id, self.secret, self.cnonce)).encode()).hexdigest()
        header = 'sessionid="%s", cnonce="%d", digest="%s"' % (self.id, self.cnonce, digest)
        return post(self.conn, method, fields, header)


def longpoll(name):
    s = None
    while time.time() < END:
        try:
            if s is None:
                s = Session(name)
            r = s.call("publish", {"maxitems": "100"})
            if "result" not in r:
                fail("publish answered %s" % r)
                s = None
                continue
            with lock:
                counts["publish"] += 1
        except Exception as e:  # noqa: BLE001 - every way a poll can end is a failure here
            fail("long poll on %s: %s: %s" % (name, type(e).__name__, e))
            s = None
            time.sleep(0.5)


def probe():
    while time.time() < END:
        try:
            c = http.client.HTTPConnection(HOST, PORT, timeout=10)
            r = post(c, "info", {}, keep=False)
            c.close()
            if "servername" not in r:
                fail("info answered %s" % r)
            else:
                with lock:
                    counts["probe"] += 1
        except Exception as e:  # noqa: BLE001
            fail("new connection: %s: %s" % (type(e).__name__, e))
        time.sleep(0.2)


threads = [threading.Thread(target=longpoll, args=("@R_1_0_INT16" if i % 2 == 0 else "@R_600_0_INT16",))
           for i in range(LONGPOLLS)]
threads.append(threading.Thread(target=probe))
for t in threads:
    t.start()
for t in threads:
    t.join()
print("publishes %d, probes %d, failures %d" % (counts["publish"], counts["probe"], len(failures)))
for f in failures[:40]:
    print("  " + f)
sys.exit(1 if failures else 0)
