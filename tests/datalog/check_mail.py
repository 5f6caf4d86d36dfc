#!/usr/bin/python3
"""Reads a message the e-mail client sent, with Python's email package.

check_mail.py EML SUBJECT FROM TO TEXT [ATTACHMENT_NAME HOST_FILE]
Exit 0 when the headers, the text part and the attachment (byte for byte) are there.
"""
import email
import email.policy
import email.utils
import sys

eml, subject, sender, to, text = sys.argv[1:6]
with open(eml, "rb") as f:
    msg = email.message_from_binary_file(f, policy=email.policy.default)
problems = []
if msg["Subject"] != subject:
    problems.append("subject %r" % msg["Subject"])
if msg["From"] != sender:
    problems.append("from %r" % msg["From"])
if to not in str(msg["To"]):
    problems.append("to %r" % msg["To"])
if email.utils.parsedate_to_datetime(msg["Date"]) is None:
    problems.append("date %r" % msg["Date"])
if msg.defects:
    problems.append("defects %r" % msg.defects)
body = msg.get_body(preferencelist=("plain",))
if body is None or text not in body.get_content():
    problems.append("text %r" % (body.get_content() if body else None))
if len(sys.argv) > 7:
    name, host = sys.argv[6:8]
    with open(host, "rb") as f:
        want = f.read()
    found = [p for p in msg.iter_attachments() if p.get_filename() == name]
    if not found:
        problems.append("no attachment %s among %r" % (name, [p.get_filename() for p in msg.iter_attachments()]))
    elif found[0].get_content() != want:
        problems.append("attachment differs: %d bytes, want %d" % (len(found[0].get_content()), len(want)))
print("date", msg["Date"])
for p in problems:
    print(p)
sys.exit(1 if problems else 0)
