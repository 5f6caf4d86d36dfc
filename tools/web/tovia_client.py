#!/usr/bin/env python3
"""A small client of the controller's web server (python3-requests).

    tovia_client.py [--url http://127.0.0.1] read NAME...
    tovia_client.py [--url ...] write NAME VALUE [NAME VALUE...]
    tovia_client.py [--url ...] watch NAME COUNT      # COUNT changes, as publish brings them

Names: "@R_1_0_INT16" (register type, number, bit, data type[, characters for CHAR]),
or an IEC variable's name ("Counter", "Counter.3" a bit, "Text@10" ten characters).
Reads and writes need the name subscribed first: the client subscribes what it uses.
"""
import argparse
import hashlib
import sys

import requests


class ToviaError(Exception):
    def __init__(self, answer):
        super().__init__("%s: %s" % (answer.get("error"), answer.get("errorstring")))
        self.code = answer.get("error")


class Session:
    """One session: every request after createsession carries the X-Tovia header,
    an MD5 digest over the session id, its secret and a rising counter."""

    def __init__(self, url="http://127.0.0.1", timeout=60, http=None):
        self.url = url.rstrip("/") + "/Tovia/?"
        self.http = http or requests.Session()
        self.cnonce = 0
        answer = self.call("createsession", {"user": "", "timeout": str(timeout)}, signed=False)
        self.id = answer["result"]["sessionid"]
        self.secret = answer["result"]["secret"]
        self.subscription = None

    def header(self, cnonce):
        digest = hashlib.md5(("%s:%s:%d" % (self.id, self.secret, cnonce)).encode()).hexdigest()
        return 'sessionid="%s", cnonce="%d", digest="%s"' % (self.id, cnonce, digest)

    def call(self, method, data=None, signed=True, cnonce=None, raw=False, timeout=60):
        headers = {}
        if signed:
            if cnonce is None:
                self.cnonce += 1
                cnonce = self.cnonce
            headers["X-Tovia"] = self.header(cnonce)
        r = self.http.post(self.url + method, data=data or {}, headers=headers, timeout=timeout)
        r.raise_for_status()
        answer = r.json()
        if not raw and "error" in answer and "result" not in answer:
            raise ToviaError(answer)
        return answer

    def subscribe(self, *names):
        if self.subscription is None:
            self.subscription = self.call("createsubscription")["result"]["subscriptionid"]
        answer = self.call("subscribedata", {"subscriptionid": self.subscription, "address[]": list(names)})
        return [item["error"] for item in answer["result"]]

    def read(self, *names):
        return self.call("read", {"address[]": list(names)})["result"]

    def write(self, pairs):
        data = {"address[]": [n for n, _ in pairs], "value[]": [str(v) for _, v in pairs]}
        return [item["error"] for item in self.call("write", data)["result"]]

    def publish(self, maxitems=100, wait=True):
        data = {"maxitems": str(maxitems)}
        if not wait:
            data["longpoll"] = "0"
        return self.call("publish", data)

    def close(self):
        self.call("deletesession")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--url", default="http://127.0.0.1")
    p.add_argument("--insecure", action="store_true", help="accept any certificate (https)")
    p.add_argument("command", choices=["read", "write", "watch"])
    p.add_argument("args", nargs="+")
    a = p.parse_args()
    http = requests.Session()
    http.verify = not a.insecure
    s = Session(a.url, http=http)
    try:
        if a.command == "read":
            s.subscribe(*a.args)
            for name, item in zip(a.args, s.read(*a.args)):
                print(name, item.get("value"), "" if not item["error"] else item["errorstring"])
        elif a.command == "write":
            pairs = list(zip(a.args[0::2], a.args[1::2]))
            s.subscribe(*[n for n, _ in pairs])
            for (name, _), err in zip(pairs, s.write(pairs)):
                print(name, "ok" if err == 0 else "error %d" % err)
        else:
            name, count = a.args[0], int(a.args[1])
            s.subscribe(name)
            seen = 0
            while seen < count:
                for entry in s.publish()["result"]:
                    print(entry["address"], entry["value"], entry.get("timestamp"), flush=True)
                    seen += 1
    finally:
        s.close()


if __name__ == "__main__":
    sys.exit(main())
