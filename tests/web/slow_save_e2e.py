#!/usr/bin/python3
"""The web server answers while the IEC link's stop is still saving on slow storage
(python3-requests). A session watches the IEC name Scans and a register, as an open
page does; the storage's syncs are held (the slow-sync shim) while `ieclink stop`
saves the application; info, a page and a register read are asked while the
shim says a sync still waits, and each must be answered then.
Usage: slow_save_e2e.py URL TOOLS_WEB_DIR IECLINK SLOW_FILE. One line per check; exits 1
on the first failure."""
import os
import subprocess
import sys
import time

import requests

sys.path.insert(0, sys.argv[2])
from tovia_client import Session  # noqa: E402

URL, IECLINK, SLOW = sys.argv[1], sys.argv[3], sys.argv[4]
SYNCING = SLOW + ".syncing"
BOUND_S = 30  # a bound only: every answer below comes at once or never before the release


class Failed(Exception):
    pass


def check(name, cond, detail=""):
    print(("ok   " if cond else "FAIL ") + name + ("" if cond else ": %r" % (detail,)), flush=True)
    if not cond:
        raise Failed(name)


def slow(ms):
    with open(SLOW, "w") as f:
        f.write("%d\n" % ms)


def values(s, *names):
    return ["error %s" % e["error"] if e.get("error") else e.get("value") for e in s.read(*names)]


def answered(ask):
    try:
        return ask()
    except requests.RequestException as e:
        return "no answer: %s" % e


def info():
    r = requests.post(URL + "/Tovia/?info", timeout=BOUND_S)
    return r.status_code == 200 and "scada" in r.text


def page():
    # It serves no files: its answer to a page is a 404.
    r = requests.get(URL + "/index.htm", timeout=BOUND_S)
    return r.status_code == 404


stop = None
try:
    s = Session(URL, http=requests.Session())
    check("the page watches an IEC name and a register", s.subscribe("Scans", "@R_1_0_INT16") == [0, 0])
    check("the IEC name reads while the application runs", isinstance(values(s, "Scans")[0], int), values(s, "Scans"))
    # Every sync from here waits until the release below.
    slow(600000)
    stop = subprocess.Popen([IECLINK, "--timeout", "120000", "stop"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    deadline = time.monotonic() + 60
    while not os.path.exists(SYNCING) and stop.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    check("the stop's save waits on storage", os.path.exists(SYNCING) and stop.poll() is None)
    rows = [
        ("info", info),
        ("a page", page),
        ("a register read by the watching page", lambda: isinstance(values(s, "@R_1_0_INT16")[0], int)),
    ]
    for name, ask in rows:
        got = answered(ask)
        check(name + " is answered while the save is still under way",
              got is True and os.path.exists(SYNCING) and stop.poll() is None, got)
    slow(0)
    out = stop.communicate(timeout=120)[0]
    check("the stop ends once storage is back", stop.returncode == 0, out)
    check("the stopped application's name answers 301", values(s, "Scans") == ["error 301"], values(s, "Scans"))
    s.close()
    print("done")
except Failed:
    sys.exit(1)
finally:
    slow(0)
    if stop and stop.poll() is None:
        stop.wait(120)
