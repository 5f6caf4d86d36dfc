#!/usr/bin/env python3
"""Sessions for bench/web/read.lua: ends the sessions an earlier run left in OUT, makes
SESSIONS new ones, each with ten names (%R1..%R10) subscribed, writes "id secret" lines
to OUT and prints one read answer's body (the size nginx serves beside it). Fresh
sessions for each round: every round's counters start again from the same number.
Usage: read_setup.py URL TOOLS_WEB_DIR SESSIONS OUT"""
import os
import sys

URL, TOOLS, COUNT, OUT = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
sys.path.insert(0, TOOLS)
import requests  # noqa: E402
from tovia_client import Session  # noqa: E402

NAMES = ["@R_%d_0_INT16" % (1 + i) for i in range(10)]
if os.path.exists(OUT):
    for line in open(OUT):
        sid, secret = line.split()
        old = Session.__new__(Session)
        old.url, old.http, old.id, old.secret = URL.rstrip("/") + "/Tovia/?", requests.Session(), sid, secret
        # The counter the last round reached is not known: a counter up to 65535 above
        # it passes, so steps of 60000 find one (a refused one changes nothing).
        for k in range(1, 2000):
            r = old.http.post(old.url + "deletesession", headers={"X-Tovia": old.header(1000 + 60000 * k)}).json()
            if r.get("result") == 0 or r.get("error") == 451:
                break
sessions = []
for _ in range(COUNT):
    s = Session(URL)
    s.subscribe(*NAMES)
    sessions.append(s)
with open(OUT, "w") as f:
    for s in sessions:
        f.write("%s %s\n" % (s.id, s.secret))
s = sessions[0]
s.cnonce += 1
r = s.http.post(s.url + "read", data={"address[]": NAMES}, headers={"X-Tovia": s.header(s.cnonce)})
sys.stdout.write(r.text)
