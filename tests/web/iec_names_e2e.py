#!/usr/bin/python3
"""IEC names over the web server's JSON methods, one session across an on-line change
and a download through the IEC link (python3-requests).
Usage: iec_names_e2e.py URL TOOLS_WEB_DIR IECLINK. One line per check; exits 1 on the first failure."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, sys.argv[2])
from tovia_client import Session  # noqa: E402

URL, IECLINK = sys.argv[1], sys.argv[3]
FOLDER = tempfile.mkdtemp()


def check(name, cond, detail=""):
    print(("ok   " if cond else "FAIL ") + name + ("" if cond else ": %r" % (detail,)), flush=True)
    if not cond:
        sys.exit(1)


def ieclink(*args):
    r = subprocess.run([IECLINK, "--timeout", "30000", *args], capture_output=True, text=True)
    check("ieclink " + " ".join(os.path.basename(a) for a in args), r.returncode == 0, r.stdout + r.stderr)
    return r.stdout


def app(name, text):
    path = os.path.join(FOLDER, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def values(s, *names):
    return ["error %s" % e["error"] if e.get("error") else e.get("value") for e in s.read(*names)]


HEAD = "app Web\ncycle 0\nalloc DINT 8\n"
TAIL = "task Main Cycle\nprogram Cycle\nend\n"
FIRST = HEAD + "var A1 DINT = 11\nvar Gone DINT = 22\nvar Keep DINT = 33\nvar Wait TIME = 500\n" + TAIL
CHANGED = HEAD + "var A1 DINT = 11\nvar Keep DINT = 33\nvar Added DINT = 44\nvar Wait TIME = 500\n" + TAIL
MOVED = HEAD + "var Keep DINT = 55\nvar A1 DINT = 66\n" + TAIL

ieclink("stop")
ieclink("download", app("first.t5", FIRST))
s = Session(URL)
check("subscribe the first application's names", s.subscribe("A1", "Gone", "Keep") == [0, 0, 0])
check("they read its values", values(s, "A1", "Gone", "Keep") == [11, 22, 33], values(s, "A1", "Gone", "Keep"))
check("a TIME variable reads its milliseconds", s.subscribe("Wait") == [0] and values(s, "Wait") == [500],
      values(s, "Wait"))
check("a web write of a TIME", s.write([("Wait", 1000)]) == [0])
wait = ieclink("read", "Wait")
check("reaches that variable", wait == "1000ms\n", wait)
check("and reads back", values(s, "Wait") == [1000], values(s, "Wait"))

ieclink("change", app("changed.t5", CHANGED))
check("after the change a dropped name answers 301", values(s, "Gone") == ["error 301"], values(s, "Gone"))
check("a write to it too", s.write([("Gone", 5)]) == [301])
check("the others read on", values(s, "A1", "Keep") == [11, 33], values(s, "A1", "Keep"))
check("a name the change added", s.subscribe("Added") == [0] and values(s, "Added") == [44], values(s, "Added"))

ieclink("stop")
ieclink("download", app("moved.t5", MOVED))
check("after a download that moves them each name reads its own variable", values(s, "Keep", "A1") == [55, 66],
      values(s, "Keep", "A1"))
check("a write by name", s.write([("A1", 7)]) == [0])
check("reaches that variable", ieclink("read", "--names", "A1", "Keep") == "A1 = 7\nKeep = 55\n",
      ieclink("read", "--names", "A1", "Keep"))
check("a name the application lacks", values(s, "Added") == ["error 301"], values(s, "Added"))
s.close()
print("done")
