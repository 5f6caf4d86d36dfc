#!/usr/bin/python3
"""An SMTP server for the controller's e-mail (aiosmtpd on loopback): the example's
mail server in tools/start.sh and the e-mail tests' peer.

mail_server.py PORT OUTDIR CERT KEY MODE USER PASSWORD
  MODE starttls: STARTTLS offered, AUTH LOGIN allowed before it
       implicit: TLS from the first byte (the greeting comes after the handshake)
       plain:    no STARTTLS
Each message goes to OUTDIR/N.eml (its envelope and "tls" or "plain" in N.eml.rcpt);
a line "ready" on standard output once it listens. AUTH LOGIN takes USER and PASSWORD.
"""
import os
import signal
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


class Saver:
    def __init__(self, out, implicit):
        self.out = out
        self.implicit = implicit
        self.n = 0

    async def handle_DATA(self, server, session, envelope):
        self.n += 1
        path = os.path.join(self.out, "%d.eml" % self.n)
        with open(path + ".part", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        with open(path + ".rcpt", "w") as f:
            f.write("\n".join(envelope.rcpt_tos) + "\n" + envelope.mail_from + "\n")
            # Over implicit TLS the server takes nothing else.
            f.write("tls\n" if session.ssl or self.implicit else "plain\n")
        os.rename(path + ".part", path)
        return "250 OK"


def main():
    port, out, cert, key, mode, user, password = sys.argv[1:8]
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)

    def auth(server, session, envelope, mechanism, data):
        ok = data.login == user.encode() and data.password == password.encode()
        return AuthResult(success=ok, handled=False)

    kw = dict(authenticator=auth, auth_require_tls=False)
    if mode == "starttls":
        c = Controller(Saver(out, mode == "implicit"), hostname="127.0.0.1", port=int(port), tls_context=ctx, **kw)
    elif mode == "implicit":
        c = Controller(Saver(out, mode == "implicit"), hostname="127.0.0.1", port=int(port), ssl_context=ctx, **kw)
    else:
        c = Controller(Saver(out, mode == "implicit"), hostname="127.0.0.1", port=int(port), **kw)
    c.start()
    print("ready", flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    done.wait()
    c.stop()


main()
