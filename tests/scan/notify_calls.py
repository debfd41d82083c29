#!/usr/bin/python3
"""Reads dbus-monitor's text output and prints the calls each client made to
org.freedesktop.Notifications, one line a call, clients in the order they
first called and separated by a line "--":

    Notify new|same|other(R->I) | summary | body | desktop-entry hint

"new": replaces_id 0; "same": replaces the id the client's first Notify
got back and got that id again. Other methods print their name only."""
import re
import sys

SERVICE = "org.freedesktop.Notifications"


def messages(lines):
    msg = None
    for line in lines:
        if line.startswith((" ", "\t")):
            if msg is not None:
                msg["body"].append(line.rstrip("\n"))
            continue
        if msg is not None:
            yield msg
        head = dict(re.findall(r"(\w+)=(\S+?);?(?=\s|$)", line))
        msg = {"kind": line.split(" time=")[0], "head": head, "body": []}
    if msg is not None:
        yield msg


def unquote(s):
    return s.replace('\\"', '"')


def strings(body):
    """The call's own string arguments (dbus-monitor indents them by three)."""
    return [unquote(m.group(1)) for line in body for m in [re.match(r'   string "(.*)"$', line)] if m]


def hints(body):
    out, key, entry = {}, None, False
    for line in body:
        t = line.strip()
        if t == "dict entry(":
            entry = True
        elif entry:
            m = re.match(r'string "(.*)"$', t)
            key, entry = (m.group(1) if m else None), False
        elif key is not None and t.startswith("variant"):
            v = t[len("variant"):].strip()
            m = re.match(r'string "(.*)"$', v)
            out[key], key = (unquote(m.group(1)) if m else v), None
    return out


def first_uint(body):
    for line in body:
        m = re.match(r"\s*uint32 (\d+)$", line)
        if m:
            return int(m.group(1))
    return None


def main():
    calls = {}  # (sender, serial) -> record
    order = []  # senders in the order of their first call
    per_sender = {}
    for m in messages(open(sys.argv[1], encoding="utf-8", errors="replace")):
        h = m["head"]
        if m["kind"] == "method call" and h.get("interface") == SERVICE:
            rec = {"member": h.get("member"), "body": m["body"], "id": None}
            calls[(h.get("sender"), h.get("serial"))] = rec
            if h.get("sender") not in per_sender:
                per_sender[h.get("sender")] = []
                order.append(h.get("sender"))
            per_sender[h.get("sender")].append(rec)
        elif m["kind"] == "method return":
            rec = calls.get((h.get("destination"), h.get("reply_serial")))
            if rec is not None:
                rec["id"] = first_uint(m["body"])
    for i, sender in enumerate(order):
        if i:
            print("--")
        first = None
        for rec in per_sender[sender]:
            if rec["member"] != "Notify":
                print(rec["member"])
                continue
            s = strings(rec["body"])
            # app_name, app_icon, summary, body
            replaces = first_uint(rec["body"])
            h = hints(rec["body"])
            if replaces == 0:
                first = rec["id"]
                how = "new"
            elif replaces == first and rec["id"] == first:
                how = "same"
            else:
                how = "other(%s->%s)" % (replaces, rec["id"])
            print("Notify %s | %s | %s | %s" % (how, s[2], s[3], h.get("desktop-entry", "")))


main()
