#!/usr/bin/python3
"""Sessions, subscriptions and publish against the running example (python3-requests).
Usage: session_e2e.py URL TOOLS_WEB_DIR. Prints one line per check; exits 1 on the first failure."""
import sys

sys.path.insert(0, sys.argv[2])
import requests  # noqa: E402
from tovia_client import Session, ToviaError  # noqa: E402

URL = sys.argv[1]


def check(name, cond, detail=""):
    print(("ok   " if cond else "FAIL ") + name + ("" if cond else ": %r" % (detail,)), flush=True)
    if not cond:
        sys.exit(1)


s = Session(URL)
check("createsession gives an id and a secret", len(s.id) == 8 and len(s.secret) == 32, (s.id, s.secret))

names = ["@R_1_0_INT16", "@R_1_3_BOOL", "@SR_449_0_UINT16", "@SR_465_3_BOOL", "@R_500_1_BOOL", "@R_501_0_CHAR_4",
         "@R_502_0_INT16"]
errors = s.subscribe(*names)
check("subscribe registers, a bit, an extended system register", errors == [0] * len(names), errors)
check("a second subscribe of a name in the frame", s.subscribe("@R_1_0_INT16") == [465])
check("an unknown name", s.subscribe("@R_1_99_INT16", "@R_20_0_CHAR_129") == [301, 301])

first = {}
while len(first) < len(names):
    for e in s.publish(wait=False)["result"]:
        first[e["address"]] = e
check("the first values arrive by publish", set(first) == set(names), sorted(first))
check("the server's status bit ESR17.3 reads 1", first["@SR_465_3_BOOL"]["value"] is True, first["@SR_465_3_BOOL"])

check("write 'true' to a BOOL", s.write([("@R_500_1_BOOL", "true")]) == [0])
check("reads 1", s.read("@R_500_1_BOOL")[0]["value"] is True)
check("write 'yes' to a BOOL", s.write([("@R_500_1_BOOL", "yes")]) == [0])
check("reads 0", s.read("@R_500_1_BOOL")[0]["value"] is False)
check("a text of the width", s.write([("@R_501_0_CHAR_4", "abcd")]) == [0])
check("an over-long text: 304", s.write([("@R_501_0_CHAR_4", "abcde")]) == [304])
check("the register kept its text", s.read("@R_501_0_CHAR_4")[0]["value"] == "abcd")
check("reading a name never subscribed: 301", s.read("@R_700_0_INT16")[0]["error"] == 301)

many = ["@R_%d_0_UINT16" % (2000 + i) for i in range(70)]
s.subscribe(*many)
s.write([(n, i) for i, n in enumerate(many)])
got = s.read(*many)
check("read 70 names in order", [g["value"] for g in got] == list(range(70)), [g["value"] for g in got][:5])

# Two changes before a publish leave one entry holding the second value.
t = Session(URL)
t.subscribe("@R_502_0_INT16")
while not t.publish(wait=False)["result"]:
    pass
t.write([("@R_502_0_INT16", 11)])
t.write([("@R_502_0_INT16", 12)])
entries = t.publish(wait=False)["result"]
check("two changes before a publish leave one entry", [e["value"] for e in entries] == [12], entries)
t.close()

# The ladder's scan counter %R1 arrives by (long-poll) publish, rising.
seen = []
while len(seen) < 3:
    for e in s.publish()["result"]:
        if e["address"] == "@R_1_0_INT16":
            seen.append(e["value"])
check("the ladder's counter arrives by publish", seen[0] != seen[-1], seen)

# The counter of the X-Tovia header cannot be sent twice.
used = s.cnonce
try:
    s.call("read", {"address[]": ["@R_1_0_INT16"]}, cnonce=used)
    check("cnonce reuse: 462", False, "accepted")
except ToviaError as e:
    check("cnonce reuse: 462", e.code == 462, e.code)

others = [Session(URL) for _ in range(3)]
try:
    Session(URL)
    check("a fifth session: 450", False, "created")
except ToviaError as e:
    check("a fifth session: 450", e.code == 450, e.code)
for o in others:
    o.close()
s.close()
try:
    s.call("read", {"address[]": ["@R_1_0_INT16"]})
    check("a deleted session: 451", False, "accepted")
except ToviaError as e:
    check("a deleted session: 451", e.code == 451, e.code)
r = requests.post(URL + "/Tovia/?read", data={"address[]": "@R_1_0_INT16"}, timeout=30)
check("read without X-Tovia: 454 with 200", r.status_code == 200 and r.json()["error"] == 454, r.text)
print("done")
