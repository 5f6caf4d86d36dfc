#!/usr/bin/python3
"""A small client of the controller's web server (python3-requests).

    tovia_client.py [--url http://127.0.0.1] read NAME...
    tovia_client.py [--url ...] write NAME VALUE [NAME VALUE...]
    tovia_client.py [--url ...] watch NAME COUNT      # COUNT changes, as publish brings them

Names: "@R_1_0_INT16" (register type, number, bit, data type[, characters for CHAR]),
or an IEC variable's name ("Counter", "Counter.3" a bit, "Text@10" ten characters).
Reads and writes need the name subscribed first: the client subscribes what it uses.

A name the server does not know, or a value its variable cannot take, is told on
standard error, one line each.
Exit codes: 0 done, 1 the server refused a name or a value, 2 usage,
3 the server cannot be reached (--url names it) or answers no Tovia.
"""
import argparse
import hashlib
import re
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


def fail(code, text):
    print("tovia_client: " + text, file=sys.stderr)
    return code


# What a refused item means, where the server's own text says little.
HINTS = {10000: "the variable cannot take this value (outside its type's range, or refused by the register)"}


def item_text(code, text):
    return "%s (error %d)" % (HINTS.get(code) or text or "refused", code)


def run(s, command, args):
    status = 0
    if command == "read":
        s.subscribe(*args)
        for name, item in zip(args, s.read(*args)):
            if item.get("error"):
                status = fail(1, "read %s: %s" % (name, item_text(item["error"], item.get("errorstring"))))
            else:
                print(name, item.get("value"), "")
    elif command == "write":
        pairs = list(zip(args[0::2], args[1::2]))
        s.subscribe(*[n for n, _ in pairs])
        answer = s.call("write", {"address[]": [n for n, _ in pairs], "value[]": [str(v) for _, v in pairs]})
        for (name, value), item in zip(pairs, answer["result"]):
            if item["error"] == 0:
                print(name, "ok")
            else:
                status = fail(1, "write %s %s: %s" % (name, value, item_text(item["error"], item.get("errorstring"))))
    else:
        name, count = args[0], int(args[1])
        s.subscribe(name)
        seen = 0
        while seen < count:
            for entry in s.publish()["result"]:
                print(entry["address"], entry["value"], entry.get("timestamp"), flush=True)
                seen += 1
    return status


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--url", default="http://127.0.0.1")
    p.add_argument("--insecure", action="store_true", help="accept any certificate (https)")
    p.add_argument("command", choices=["read", "write", "watch"])
    p.add_argument("args", nargs="+")
    a = p.parse_args()
    if a.command == "write" and len(a.args) % 2:
        p.error("write takes NAME VALUE pairs: %s has no value" % a.args[-1])
    if a.command == "watch" and (len(a.args) != 2 or not a.args[1].isdigit()):
        p.error("watch takes a NAME and a COUNT of changes")
    http = requests.Session()
    http.verify = not a.insecure
    s = None
    try:
        s = Session(a.url, http=http)
        return run(s, a.command, a.args)
    except requests.exceptions.RequestException as e:
        # The system's own reason ("Connection refused") rather than the library's chain.
        found = re.search(r"\[Errno -?\d+\] ([^'\")]+)", str(e))
        reason = found.group(1).strip() if found else type(e).__name__
        return fail(3, "cannot reach %s: %s (is the controller's web server running there? --url names it)"
                    % (a.url, reason))
    except (ValueError, KeyError) as e:
        return fail(3, "%s answers no Tovia (%s): is --url the controller's web server?" % (a.url, e))
    except ToviaError as e:
        return fail(1, "%s: %s" % (a.command, e))
    except KeyboardInterrupt:
        return 1
    finally:
        if s is not None:
            try:
                s.close()
            except (requests.exceptions.RequestException, ValueError, ToviaError):
                pass


if __name__ == "__main__":
    sys.exit(main())
