#!/usr/bin/python3
"""The modem of the simulated board's cellular module (slot 1): a fake Telit or
Enfora modem on the modem port, switched by the module's power and reset lines.

python3 sim/cellular_module.py ROOT telit|enfora [options of the fake ...]

The board needs a cellular module in slot 1 (io_slot1=0xBF0F in ROOT/sim/board.conf;
0x6F0F and its kin power up more slowly, in 44 s). The module writes modem=on|off
and modem_starts=N to ROOT/sim/io/slot1.out; this runs sim/fake_telit.py (or
sim/fake_enfora.py) on the host end of the modem port (ROOT/sim/serial/ttySP2)
while the modem is on, and starts it afresh at each power-up, so that a reset
through IoCommPwr/IoCommReset loses what the modem held (sockets, SMS). Each start
and stop goes to ROOT/sim/cellular.log ("start N", "stop").
"""
import os
import signal
import subprocess
import sys
import time


def state(path):
    on, starts = False, 0
    try:
        with open(path) as f:
            for line in f:
                k, _, v = line.strip().partition("=")
                if k == "modem":
                    on = v == "on"
                elif k == "modem_starts":
                    starts = int(v)
    except (OSError, ValueError):
        pass
    return on, starts


def main():
    if len(sys.argv) < 3 or sys.argv[2] not in ("telit", "enfora"):
        print(__doc__)
        return 2
    root, model, extra = sys.argv[1], sys.argv[2], sys.argv[3:]
    here = os.path.dirname(os.path.abspath(__file__))
    fake = [sys.executable, os.path.join(here, "fake_%s.py" % model), os.path.join(root, "sim/serial/ttySP2")] + extra
    out_path = os.path.join(root, "sim/io/slot1.out")
    log = open(os.path.join(root, "sim/cellular.log"), "a", buffering=1)
    child, running_start = None, None
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))

    def stop():
        nonlocal child
        if child is not None:
            child.terminate()
            try:
                child.wait(5)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
            child = None
            log.write("stop\n")

    log.write("ready\n")
    while not stopping:
        on, starts = state(out_path)
        if child is not None and (not on or starts != running_start or child.poll() is not None):
            stop()
        if child is None and on and os.path.exists(fake[2]):
            child = subprocess.Popen(fake)
            running_start = starts
            log.write("start %d\n" % starts)
        time.sleep(0.02)
    stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
