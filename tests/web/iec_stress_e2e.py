#!/usr/bin/env python3
"""Web clients read, write and subscribe IEC names while the IEC link stops, downloads
and changes the application in a loop, alternating applications with different
variables (python3-requests).
Usage: iec_stress_e2e.py URL TOOLS_WEB_DIR IECLINK EXAMPLE SECOND SECOND_V2 ROUNDS

Every answer must be the running application's value of the name or 301 for a name it
lacks. An answer whose request lay wholly between two link operations is checked
against the application that ran then; one that overlapped an operation against the
applications on either side of it. Prints one line per failure; exits 1 on the first."""
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, sys.argv[2])
import requests  # noqa: E402
from tovia_client import Session  # noqa: E402

URL, IECLINK = sys.argv[1], sys.argv[3]
EXAMPLE, SECOND, SECOND_V2 = sys.argv[4], sys.argv[5], sys.argv[6]
ROUNDS = int(sys.argv[7])

# Constant variables of each application (names it lacks answer 301). Count counts.
ANY = object()
APPS = {
    "example": {"Half": 0.5, "Gain": 1.5, "Step": 1, "Label": "example"},
    "second": {"One": 1, "Name": "two", "Count": ANY, "Spare": ANY},
    "second-v2": {"One": 1, "Name": "two", "Count": ANY, "Spare": ANY, "Added": 7},
    "stopped": {},
}
NAMES = ["Half", "Gain", "Step", "Label", "One", "Name", "Count", "Spare", "Added", "Nowhere", "One.0", "Name@2"]
DERIVED = {"One.0": ("One", lambda v: v is ANY or bool(v & 1)), "Name@2": ("Name", lambda v: v is ANY or v[:2])}

lock = threading.Lock()
state = {"epoch": 0, "app": None}  # the epoch moves at the start and at the end of each link operation
failed = threading.Event()
counts = {"answers": 0, "ops": 0}
spent = {}  # seconds each kind of link operation took in all


def fail(text):
    with lock:
        if not failed.is_set():
            print("FAIL " + text, flush=True)
        failed.set()


def expected(app, name):
    """The answers a name may have in an application: a value, ANY, or 301."""
    if name in DERIVED:
        base, f = DERIVED[name]
        v = APPS[app].get(base)
        return 301 if v is None else (ANY if v is ANY else f(v))
    v = APPS[app].get(name)
    return 301 if v is None else v


def good(apps, name, answer):
    for app in apps:
        e = expected(app, name)
        if e == 301 and answer == ("error", 301):
            return True
        if e != 301 and answer[0] == "value" and (e is ANY or answer[1] is ANY or answer[1] == e):
            return True
    return False


def snapshot():
    with lock:
        return state["epoch"], state["app"]


def apps_between(before, after):
    """The applications a request may have met: the one it started under, every one the
    loop ran until it ended, and the one an operation under way at its end brings."""
    if before[0] == after[0] and before[1]:
        return [before[1]]
    return PLAN[before[0] // 2:(after[0] + 1) // 2 + 1]


def check(name, answer, before, after, what):
    apps = apps_between(before, after)
    with lock:
        counts["answers"] += 1
    if not good(apps, name, answer):
        fail("%s %s answered %r while %s ran" % (what, name, answer, " / ".join(apps)))


def item(entry):
    return ("error", entry["error"]) if entry.get("error") else ("value", entry.get("value"))


def client(k):
    try:
        s = Session(URL)
        n = 0
        # A notification waits in the queue from its making to the publish that takes it.
        since = snapshot()
        while not failed.is_set() and not done.is_set():
            n += 1
            before = snapshot()
            subs = s.subscribe(*NAMES)
            answers = s.read(*NAMES)
            writes = s.write([("Spare", n % 1000), ("Added", 7), ("Nowhere", 1)])
            after = snapshot()
            for name, e in zip(NAMES, subs):
                if e != 465:  # subscribed before in this frame: the read below tells
                    check(name, ("error", e) if e else ("value", ANY), before, after, "subscribe")
            for name, a in zip(NAMES, answers):
                check(name, item(a), before, after, "read")
            for name, e in zip(["Spare", "Added", "Nowhere"], writes):
                check(name, ("error", e) if e else ("value", ANY), before, after, "write")
            taken = snapshot()
            published = s.publish(wait=False)["result"]
            after = snapshot()
            for entry in published:
                if not entry.get("status") and not entry.get("error") and entry.get("address") in NAMES:
                    check(entry["address"], ("value", entry.get("value")), since, after, "publish")
            since = taken
    except (requests.exceptions.RequestException, ValueError, KeyError) as e:
        fail("client %d: %s: %s" % (k, type(e).__name__, e))


def watcher():
    # A client that only subscribed: the server's own update pass reads its names.
    try:
        s = Session(URL)
        since = snapshot()
        s.subscribe(*NAMES)
        while not failed.is_set() and not done.is_set():
            taken = snapshot()
            published = s.publish(wait=False)["result"]
            after = snapshot()
            for entry in published:
                if not entry.get("status") and not entry.get("error") and entry.get("address") in NAMES:
                    check(entry["address"], ("value", entry.get("value")), since, after, "published")
            since = taken
            s.subscribe(*NAMES)  # names a former application lacked
    except (requests.exceptions.RequestException, ValueError, KeyError) as e:
        fail("watcher: %s: %s" % (type(e).__name__, e))


def ieclink(*args, app):
    with lock:
        state["epoch"] += 1
        state["app"] = None
    t0 = time.monotonic()
    r = subprocess.run([IECLINK, "--timeout", "30000", *args], capture_output=True, text=True)
    took = time.monotonic() - t0
    if r.returncode != 0:
        fail("ieclink %s: %d %s%s" % (" ".join(os.path.basename(a) for a in args), r.returncode, r.stdout, r.stderr))
    with lock:
        state["epoch"] += 1
        state["app"] = app
        counts["ops"] += 1
        spent[args[0]] = spent.get(args[0], 0.0) + took


done = threading.Event()
ROUND = [("stop", None, "stopped"), ("download", SECOND, "second"), ("change", SECOND_V2, "second-v2"),
         ("stop", None, "stopped"), ("download", EXAMPLE, "example")]
# The application running after each operation; the loop starts from the example, running.
PLAN = ["example"] + [op[2] for _ in range(ROUNDS) for op in ROUND]
state["app"] = "example"
threads = [threading.Thread(target=client, args=(k,)) for k in range(3)] + [threading.Thread(target=watcher)]
for t in threads:
    t.start()
for op in [op for _ in range(ROUNDS) for op in ROUND]:
    if failed.is_set():
        break
    ieclink(*[a for a in op[:2] if a], app=op[2])
done.set()
for t in threads:
    t.join()
print("ops %d answers %d (seconds: %s)" % (counts["ops"], counts["answers"],
                                         ", ".join("%s %.1f" % kv for kv in sorted(spent.items()))), flush=True)
if failed.is_set():
    sys.exit(1)
print("done")
