#!/usr/bin/python3
"""Reads a message file with Python's email package (policy.default) and prints what an
independent reader makes of it as JSON: headers in order, addresses, the part tree with each
leaf's decoded bytes, and line facts (longest line, line ends that are not CR LF, 8-bit bytes)."""
import base64
import email
import json
import sys
from email import policy


def part(p):
    d = {
        "type": p.get_content_type(),
        "headers": [[k, str(v)] for k, v in p.items()],
        "defects": [type(x).__name__ for x in p.defects],
    }
    if p.is_multipart():
        d["parts"] = [part(s) for s in p.iter_parts()]
    else:
        d["filename"] = p.get_filename()
        d["disposition"] = p.get_content_disposition()
        d["charset"] = p.get_content_charset()
        d["cte"] = p.get("Content-Transfer-Encoding", "")
        d["data"] = base64.b64encode(p.get_payload(decode=True) or b"").decode()
        if p.get_content_maintype() == "text" and p.get_content_disposition() != "attachment":
            d["text"] = p.get_content()
    return d


raw = open(sys.argv[1], "rb").read()
msg = email.message_from_bytes(raw, policy=policy.default)
out = part(msg)
out["addresses"] = {}
for name in ("From", "To", "Cc", "Bcc"):
    values = msg.get_all(name) or []
    out["addresses"][name] = [[a.display_name, a.addr_spec] for v in values for a in v.addresses]
without_crlf = raw.replace(b"\r\n", b"")
out["max_line"] = max(len(line) for line in raw.split(b"\r\n"))
out["bare_line_ends"] = without_crlf.count(b"\n") + without_crlf.count(b"\r")
out["eight_bit"] = any(b > 127 for b in raw)
print(json.dumps(out))
