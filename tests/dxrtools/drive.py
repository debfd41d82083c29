"""Tables of cases for QuillmontDXRTools, run through AT-SPI against the
real tool in the test network (see tool_test.sh, which starts the network,
the simulated scanners, the X server and the session bus).

    drive.py GROUP"""

import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import time
import traceback

import pyatspi

from atspi_tool import Tool, TITLE, checked, wm_close, find, find_all, press, sensitive, states, text_of, wait_for

HOME = "/tmp/home"
CONF_DIR = HOME + "/.QuillmontDXR"
CONF = CONF_DIR + "/dxrtools.conf"
DEFAULT_SCAN = HOME + "/Quillmont/DXR/Scan"
SHOTS = os.environ.get("QDXR_SHOTS", "")
REC = os.environ.get("QDXR_REC", "")
W = os.environ.get("QDXR_WORK", "/tmp")
VALID = set("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!@#$%^&\\().-_{}")

failures = []
T0 = time.time()


def check(what, ok, detail=""):
    print(("ok: " if ok else "FAIL: ") + what + ("" if ok else "  " + detail), flush=True)
    if not ok:
        failures.append(what)


def eq(what, got, want):
    check(what, got == want, "expected %r, got %r" % (want, got))


def eventually(what, get, want, timeout=10):
    """eq once `get` gives `want` or the time is up: for packets and files
    that other processes produce."""
    wait_for(lambda: get() == want, timeout)
    eq(what, get(), want)


def corrected_hostname():
    name = socket.gethostname()[:63]
    if any(ord(c) > 127 for c in name) or not name:
        return "Dozov-OV"
    return "".join(c for c in name if c in VALID)


def write_settings(text):
    shutil.rmtree(CONF_DIR, ignore_errors=True)
    if text is None:
        return
    os.makedirs(CONF_DIR, exist_ok=True)
    with open(CONF, "w") as f:
        f.write(text)


def read_settings():
    try:
        with open(CONF) as f:
            return f.read()
    except FileNotFoundError:
        return None


def ocr_program():
    """An executable file to name as the OCR program."""
    path = W + "/ocr-prog"
    with open(path, "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(path, 0o755)
    return path


def four_lines(scan, ocr, name, listup):
    return 'scanpath="%s"\nocrpath="%s"\npcname="%s"\npcListUp="%s"\n' % (scan, ocr, name, listup)


def general_entries(t):
    t.select_tab("General")
    return t.entry_after_label("Save to:"), t.entry_after_label("OCR Path:")


def network_controls(t):
    t.select_tab("Network")
    return find(t.win, "check box"), t.entry_after_label("PC name:")


def run_case(name, fn):
    print("--- %s (%.1f s)" % (name, time.time() - T0), flush=True)
    t = None
    try:
        t = Tool()
        t.wait_window()
        fn(t)
    except Exception:
        check(name + ": ran to the end", False, traceback.format_exc())
    finally:
        if t:
            t.kill()


# ---------------------------------------------------------------------------
# Settings, Apply / OK / Cancel, checks of the General page, the PC name
# ---------------------------------------------------------------------------

def group_settings():
    host = corrected_hostname()
    os.makedirs("/tmp/scans", exist_ok=True)
    ocr = ocr_program()

    # What the window shows for a settings file.
    load_rows = [
        # (what, file, scan, ocr, name, list-up checked)
        ("no settings file", None, DEFAULT_SCAN, "", host[:15], True),
        ("each of the four keys", four_lines("/tmp/scans", ocr, "desk-7", "1"), "/tmp/scans", ocr, "desk-7", True),
        ('pcListUp="0"', 'pcListUp="0"\n', DEFAULT_SCAN, "", host[:15], False),
        # The daemon's rule: the leading number is 0.
        ('pcListUp="00"', 'pcListUp="00"\n', DEFAULT_SCAN, "", host[:15], False),
        ("a PC name with a blank and a slash is corrected", 'pcname="my pc/x"\n', DEFAULT_SCAN, "", "mypcx", True),
        ("key in capitals", 'PCNAME="upper"\n', DEFAULT_SCAN, "", "upper", True),
        ("scanpath without its closing quote", 'scanpath="/tmp/scans\n', "", "", host[:15], True),
    ]
    for what, text, scan, ocrp, pcname, listup in load_rows:
        write_settings(text)
        shutil.rmtree(HOME + "/Quillmont", ignore_errors=True)

        def case(t, what=what, text=text, scan=scan, ocrp=ocrp, pcname=pcname, listup=listup):
            eq(what + ": window title", t.win.name, TITLE)
            eq(what + ": tab labels", [x.name for x in find_all(t.win, "page tab")], ["General", "Network"])
            s, o = general_entries(t)
            eq(what + ": scan folder", text_of(s), scan)
            eq(what + ": OCR program", text_of(o), ocrp)
            box, name = network_controls(t)
            eq(what + ": PC name", text_of(name), pcname)
            eq(what + ": list-up box", checked(box), listup)
            eq(what + ": PC name entry greyed exactly when unchecked", sensitive(name), listup)
            eq(what + ": Apply insensitive at start", sensitive(t.button("Apply")), False)
            check(what + ": default scan folder exists", os.path.isdir(DEFAULT_SCAN))
            if text is None:
                check(what + ": missing file reported on standard error",
                      "void CMainTabs::ReadFile(): Setting File open Error" in t.stderr(), t.stderr())
            eq(what + ": file untouched", read_settings(), text)

        run_case(what, case)

    # Frames and labels as the user sees them.
    write_settings(None)

    def texts(t):
        t.select_tab("General")
        panels = [p.name for p in find_all(t.win, "panel") if p.name]
        for want in ("Scan", "OCR setting", "PC name list up on device"):
            check("frame " + want, want in panels, repr(panels))
        for want in ("Save to:", "OCR Path:", "PC name:", "Configure Network Device"):
            check("label " + want, find(t.win, "label", want) is not None)
        for want in ("Browse...", "Search", "Configure...", "Apply", "OK", "Cancel"):
            check("button " + want, t.button(want) is not None)
        eq("list columns", t.table_headers(), ["Model Name", "Machine Name", "IP Address"])
        eq("check box text", find(t.win, "check box").name, "PC name list up on device")

    run_case("texts", texts)

    # Edits, Apply, OK, Cancel, window close.
    start = four_lines("/tmp/scans", "", "desk", "1")

    def edit_apply(t):
        s, o = general_entries(t)
        apply_ = t.button("Apply")
        t.set_entry(o, ocr)
        wait_for(lambda: sensitive(apply_), 5)
        eq("an edit enables Apply", sensitive(apply_), True)
        eq("an edit alone writes nothing", read_settings(), start)
        press(apply_)
        wait_for(lambda: not sensitive(apply_), 10)
        eq("Apply writes the four lines in order", read_settings(), four_lines("/tmp/scans", ocr, "desk", "1"))
        eq("Apply greys Apply", sensitive(apply_), False)
        box, name = network_controls(t)
        press(box)
        wait_for(lambda: not sensitive(name), 5)
        eq("unchecking greys the PC name", sensitive(name), False)
        press(apply_)
        wait_for(lambda: not sensitive(apply_), 10)
        eq("list-up off written as 0", read_settings(), four_lines("/tmp/scans", ocr, "desk", "0"))

    write_settings(start)
    run_case("edit and Apply", edit_apply)

    for how in ("Cancel", "window close"):
        def leave(t, how=how):
            s, o = general_entries(t)
            t.set_entry(s, "/tmp")
            wait_for(lambda: sensitive(t.button("Apply")), 5)
            if how == "Cancel":
                press(t.button("Cancel"))
            else:
                t.close()
            eq(how + " ends the tool with 0", t.wait_exit(), 0)
            eq(how + " leaves the file untouched", read_settings(), start)

        write_settings(start)
        run_case(how, leave)

    def ok(t):
        s, o = general_entries(t)
        t.set_entry(s, "/tmp")
        press(t.button("OK"))
        eq("OK applies and ends with 0", t.wait_exit(), 0)
        eq("OK wrote the edit", read_settings(), four_lines("/tmp", "", "desk", "1"))

    write_settings(start)
    run_case("OK", ok)



def group_checks():
    start = four_lines("/tmp/scans", "", "desk", "1")
    os.makedirs("/tmp/scans", exist_ok=True)
    ocr = ocr_program()
    # Values the General page refuses, and one it accepts.
    os.makedirs(W + "/ro", exist_ok=True)
    subprocess.run(["mount", "--bind", "-o", "ro", W + "/ro", W + "/ro"], check=True)
    subprocess.run(["mount", "-o", "remount,bind,ro", W + "/ro"], check=True)
    plain = W + "/not-executable"
    with open(plain, "w") as f:
        f.write("x")
    os.chmod(plain, 0o644)
    save_msg = "Save to : The specified path doesn't exist."
    ocr_msg = "OCR Path : The specified path doesn't exist."
    refuse_rows = [
        # (what, scan, ocr, message or None, via OK)
        ("missing scan folder", "/tmp/no/such/folder", "", save_msg, False),
        ("unwritable scan folder", W + "/ro", "", save_msg, False),
        ("scan folder that is a file", ocr, "", save_msg, False),
        ("empty scan folder", "", "", save_msg, False),
        ("scan folder longer than the settings keep", "/tmp/" + "a" * 520, "", save_msg, False),
        ("non-executable OCR program", "/tmp/scans", plain, ocr_msg, False),
        ("OCR program that is a folder", "/tmp/scans", "/tmp", ocr_msg, False),
        ("OK with a missing scan folder keeps the window", "/tmp/no/such", "", save_msg, True),
        ("empty OCR path accepted", "/tmp/scans", "", None, False),
    ]
    for what, scan, ocrp, msg, via_ok in refuse_rows:
        def refuse(t, what=what, scan=scan, ocrp=ocrp, msg=msg, via_ok=via_ok):
            # Start on the other page: a refusal switches to the page at fault.
            t.select_tab("Network")
            t.select_tab("General")
            s, o = general_entries(t)
            t.set_entry(s, scan)
            t.set_entry(o, ocrp if ocrp else "x")
            if not ocrp:
                t.set_entry(o, "")
            t.select_tab("Network")
            press(t.button("OK" if via_ok else "Apply"))
            if msg is None:
                wait_for(lambda: not sensitive(t.button("Apply")), 10)
                eq(what + ": no message", t.alert(1), None)
                eq(what + ": written", read_settings(), four_lines(scan, ocrp, "desk", "1"))
                return
            a = t.alert()
            check(what + ": message box", a is not None)
            eq(what + ": information box", a.name, "Information")
            eq(what + ": its text", t.alert_text(a), [msg])
            eq(what + ": one OK button", [b.name for b in find_all(a, "push button")], ["OK"])
            press(find(a, "push button", "OK"))
            wait_for(lambda: t.alert(0.1) is None, 5)
            eq(what + ": window stays", t.proc.poll(), None)
            wait_for(lambda: t.current_tab() == ["General"], 5)
            eq(what + ": General page shown", t.current_tab(), ["General"])
            eq(what + ": Apply still sensitive", sensitive(t.button("Apply")), True)
            eq(what + ": nothing written", read_settings(), start)

        write_settings(start)
        run_case(what, refuse)

    # A settings file that cannot be written: said so, and nothing is lost.
    def write_fails(t):
        s, o = general_entries(t)
        t.set_entry(s, "/tmp")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "ro", "qdxr-ro", CONF_DIR], check=True)
        try:
            press(t.button("OK"))
            a = t.alert()
            check("failed write: message box", a is not None)
            eq("failed write: an error box", a.name if a else None, "Error")
            press(find(a, "push button", "OK"))
            wait_for(lambda: t.alert(0.1) is None, 5)
            eq("failed write: OK keeps the window open", t.proc.poll(), None)
            eq("failed write: Apply stays sensitive", sensitive(t.button("Apply")), True)
        finally:
            subprocess.run(["umount", CONF_DIR])
        press(t.button("Apply"))
        wait_for(lambda: not sensitive(t.button("Apply")), 10)
        eq("failed write: the edit is written once possible", read_settings(), four_lines("/tmp", "", "desk", "1"))

    write_settings(start)
    run_case("settings file cannot be written", write_fails)


def group_pcname():
    start = four_lines("/tmp/scans", "", "desk", "1")
    # The PC-name filter, typed and pasted.
    name_rows = [
        # (what, how, input, shown)
        ("typed blank, slash and non-ASCII refused", "type", "ab c/d\u00e9f", "abcdf"),
        ("typed valid punctuation kept", "type", "a.b-c_d(1)", "a.b-c_d(1)"),
        ("16th character refused", "type", "0123456789abcdefg", "0123456789abcde"),
        ("pasted blanks and slash dropped", "paste", "my pc/one", "mypcone"),
        ("pasted non-ASCII refused whole", "paste", "ab\u00e9cd", ""),
    ]
    for what, how, text, shown in name_rows:
        def name_case(t, what=what, how=how, text=text, shown=shown):
            box, name = network_controls(t)
            t.set_entry(name, "")
            if how == "type":
                t.type_into(name, text)
            else:
                name.queryEditableText().insertText(0, text, len(text.encode()))
            wait_for(lambda: text_of(name) == shown, 3)
            eq(what, text_of(name), shown)

        write_settings(start)
        run_case(what, name_case)


# ---------------------------------------------------------------------------
# Search, list, Configure..., registration
# ---------------------------------------------------------------------------

def record_lines():
    try:
        with open(REC) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def cmd_params(dev, code):
    """Parameter blocks of the registration commands a device received."""
    out = []
    pat = re.compile(r"^4d465050303230304d4c3031.{4}31" + code + "1c000000")
    for line in record_lines():
        parts = line.split()
        if len(parts) >= 4 and parts[0] == dev and parts[1] == "cmd" and pat.match(parts[3]):
            out.append(parts[3][40:])
    return out


def pc_record(name):
    mac = subprocess.run(["cat", "/sys/class/net/eth0/address"], capture_output=True,
                         text=True).stdout.strip().replace(":", "")
    hexname = name[:15].encode().hex().ljust(32, "0")
    return "c0000201" + hexname + mac + "0001"


def group_network():
    expected = [("Quillmont DXR-5000", "dev1", "192.0.2.11"),
                ("Quillmont LaserPrinter 9", "dev2", "192.0.2.12"),
                ("Quillmont MF20", "dev4", "192.0.2.14")]
    start = four_lines("/tmp", "", "desk", "1")
    write_settings(start)

    def listing(t):
        t.select_tab("Network")
        rows = wait_for(lambda: t.table_rows(), 5)
        eq("first search lists the answering devices", sorted(rows), expected)
        order = [l.split()[-1] for l in t.stderr().splitlines() if "device answered:" in l]
        eq("rows in answer order", [r[2] for r in rows], [a for a in order if a in [e[2] for e in expected]])
        conf = t.button("Configure...")
        eq("Configure... insensitive without a selection", sensitive(conf), False)
        if SHOTS:
            t.select_tab("General")
            shot(t, "tab-general.png", t.wid)
            t.select_tab("Network")
            shot(t, "tab-network-start.png", t.wid)

        # Search: the dialog shows while the worker runs, then the list is refilled.
        press(t.button("Search"))
        d = t.dialog()
        check("search dialog shown", d is not None)
        check("search dialog text", d is not None and find(d, "label", "Searching online devices...") is not None)
        wait_for(lambda: t.dialog(0.1) is None, 20)
        eq("search dialog ends by itself", t.dialog(0.1), None)
        rows = t.table_rows()
        eq("search lists the same devices", sorted(rows), expected)
        eq("Configure... insensitive after a search", sensitive(conf), False)
        if SHOTS:
            shot(t, "tab-network.png", t.wid)

        # Configure... with a row selected opens the device's page.
        table = find(t.win, "table")
        cell = table.queryTable().getAccessibleAt(1, 2)
        t.click(cell)
        wait_for(lambda: sensitive(conf), 5)
        eq("selecting a row makes Configure... sensitive", sensitive(conf), True)
        press(conf)
        got = wait_for(lambda: open(W + "/browser").read() if os.path.exists(W + "/browser") else "", 10)
        eq("Configure... opens http://<address>", got, "xdg-open http://%s\n" % rows[1][2])
        table.querySelection().clearSelection()
        wait_for(lambda: not sensitive(conf), 5)
        eq("Configure... insensitive once the row is unselected", sensitive(conf), False)
        time.sleep(0.5)
        zombies = subprocess.run(["ps", "--ppid", str(t.proc.pid), "-o", "stat="], capture_output=True,
                                 text=True).stdout.split()
        eq("launched browser reaped", [z for z in zombies if z.startswith("Z")], [])

        # Apply registers on every listed device under the name being applied.
        box, name = network_controls(t)
        apply_ = t.button("Apply")
        t.set_entry(name, "newname")
        wait_for(lambda: sensitive(apply_), 5)
        press(apply_)
        wait_for(lambda: not sensitive(apply_), 20)  # after the pass and the file
        for dev in ("dev1", "dev2", "dev4"):
            eventually(dev + " received the registration record", lambda: cmd_params(dev, "03"),
                       [pc_record("newname")])
        eq("the failing device got nothing", cmd_params("dev3", "03"), [])
        eventually("file holds the applied name", read_settings, four_lines("/tmp", "", "newname", "1"))

        # Unchecked: unregistration (after the one of the renamed "desk").
        press(box)
        wait_for(lambda: sensitive(apply_), 5)
        press(apply_)
        wait_for(lambda: not sensitive(apply_), 20)
        for dev in ("dev1", "dev2", "dev4"):
            eventually(dev + " unregistered", lambda: cmd_params(dev, "05"),
                       [pc_record("desk"), pc_record("newname")])
        eventually("pcListUp written as 0", read_settings, four_lines("/tmp", "", "newname", "0"))

        # An empty name registers under the corrected host name.
        press(box)
        t.set_entry(name, "")
        wait_for(lambda: sensitive(apply_) and sensitive(name), 5)
        press(apply_)
        host = corrected_hostname()
        wait_for(lambda: not sensitive(apply_), 20)
        eventually("empty name: registered under the host name", lambda: cmd_params("dev1", "03")[-1:],
                   [pc_record(host)])
        eventually("empty name: host name written", read_settings, four_lines("/tmp", "", host, "1"))

    with open("/usr/bin/xdg-open", "w") as f:
        f.write('#!/bin/sh\necho "$(basename "$0") $*" >%s/browser\n' % W)
    os.chmod("/usr/bin/xdg-open", 0o755)
    run_case("search, list, configure, registration", listing)

    # Without xdg-open the desktop's older launcher is used.
    os.rename("/usr/bin/xdg-open", "/usr/bin/gnome-open")
    os.remove(W + "/browser")

    def gnome(t):
        t.select_tab("Network")
        rows = wait_for(lambda: t.table_rows(), 5)
        t.click(find(t.win, "table").queryTable().getAccessibleAt(0, 2))
        wait_for(lambda: sensitive(t.button("Configure...")), 5)
        press(t.button("Configure..."))
        got = wait_for(lambda: open(W + "/browser").read() if os.path.exists(W + "/browser") else "", 10)
        eq("gnome-open used without xdg-open", got, "gnome-open http://%s\n" % rows[0][2])

    run_case("gnome-open fallback", gnome)


def group_cancel():
    """The tool starts with no scanner running: an empty list."""
    write_settings(four_lines("/tmp", "", "desk", "1"))

    def cancel(t):
        t.select_tab("Network")
        eq("no scanners: empty list", t.table_rows(), [])
        open(W + "/start-sim", "w").close()
        wait_for(lambda: os.path.exists(W + "/sim-ready"), 10)
        press(t.button("Search"))
        d = t.dialog()
        check("search dialog shown", d is not None)
        press(find(d, "push button", "Cancel"))
        wait_for(lambda: t.dialog(0.1) is None, 5)
        eq("Cancel closes the dialog", t.dialog(0.1), None)
        time.sleep(3)
        eq("Cancel keeps the old list", t.table_rows(), [])
        eq("Cancel does not reach the main window", t.proc.poll(), None)
        press(t.button("Search"))
        t.dialog()
        wait_for(lambda: t.dialog(0.1) is None, 20)
        eq("a finished search fills the list", len(t.table_rows()), 3)
        press(t.button("Cancel"))
        eq("the tool ends with 0 after a cancelled search", t.wait_exit(), 0)

    run_case("cancelled search", cancel)


SYSNAME_OID = "2b06010201010500"  # 1.3.6.1.2.1.1.5.0, the last query per device


def group_slow():
    """dev1 answers every SNMP request 0.7 s late (see tool_test.sh)."""
    write_settings(four_lines("/tmp", "", "desk", "1"))
    expected = [("Quillmont DXR-5000", "dev1", "192.0.2.11"),
                ("Quillmont LaserPrinter 9", "dev2", "192.0.2.12"),
                ("Quillmont MF20", "dev4", "192.0.2.14")]

    def slow(t):
        t.select_tab("Network")
        eq("start-up search waits for the slow scanner", sorted(t.table_rows()), expected)
        answered_before = t.stderr().count("device answered:")
        asked_before = len(record_lines())
        press(t.button("Search"))
        d = t.dialog()
        check("search dialog shown", d is not None)
        check("dialog text", d is not None and find(d, "label", "Searching online devices...") is not None)
        check("dialog progress bar", d is not None and find(d, "progress bar") is not None)
        check("dialog Cancel button", d is not None and find(d, "push button", "Cancel") is not None)

        # Once the slow scanner has been asked its last question, its answer
        # is still on the way: the dialog must be up.
        def asked_name():
            return any(l.split()[:2] == ["dev1", "snmp"] and SYSNAME_OID in l.split()[-1]
                       for l in record_lines()[asked_before:])
        check("slow scanner asked for its name during the search", wait_for(asked_name, 20))
        check("dialog up while the slow scanner's answer is awaited", t.dialog(0.1) is not None)

        wait_for(lambda: t.dialog(0.1) is None, 20)
        eq("search dialog ends by itself", t.dialog(0.1), None)
        rows = t.table_rows()
        eq("slow search lists every answering device", sorted(rows), expected)
        order = [l.split()[-1] for l in t.stderr().splitlines() if "device answered:" in l][answered_before:]
        eq("rows in answer order", [r[2] for r in rows], [a for a in order if a in [e[2] for e in expected]])
        eq("the slow scanner's row comes last", rows[-1:], expected[:1])

    run_case("search with a slow scanner", slow)


def group_lang():
    data = "/usr/local/share/quillmont/scanner/data"
    os.makedirs(data + "/de_DE", exist_ok=True)
    with open(data + "/de_DE/DXRTOOLS.RCT", "w", encoding="utf-8") as f:
        f.write("; Deutsch\n[STRING]\n1=x\n[DLG100]\n10=Quillmont DXR Werkzeuge\n[DLG101]\n111=Allgemein\n"
                "114=Speichern in:\n[DLG102]\n211=Netzwerk\n219=Suchen\n")
    write_settings(four_lines("/tmp", "", "desk", "1"))
    rows = [
        # (what, LANG, title, tabs, save label, search button)
        ("German", "de_DE.UTF-8", "Quillmont DXR Werkzeuge", ["Allgemein", "Netzwerk"], "Speichern in:", "Suchen"),
        ("English without a file of the language", "sv_SE.UTF-8", TITLE, ["General", "Network"], "Save to:",
         "Search"),
    ]
    for what, lang, title, tabs, save, search in rows:
        def case(t, what=what, title=title, tabs=tabs, save=save, search=search):
            eq(what + ": title", t.win.name, title)
            eq(what + ": tabs", [x.name for x in find_all(t.win, "page tab")], tabs)
            check(what + ": label", find(t.win, "label", save) is not None)
            check(what + ": search button", t.button(search) is not None)
            check(what + ": missing entry falls back to English", find(t.win, "label", "OCR Path:") is not None)

        print("--- " + what, flush=True)
        t = Tool(env={"LANG": lang})
        try:
            t.wait_window()
            case(t)
        except Exception:
            check(what + ": ran to the end", False, traceback.format_exc())
        finally:
            t.kill()


# ---------------------------------------------------------------------------
# Apply's registration pass, renaming, the search at start. Each case runs
# its own simulated scanners (devK at 192.0.2.(10+K)).
# ---------------------------------------------------------------------------

SIM = os.environ.get("QDXR_SIM", "")
REGISTERING = "Registering this PC on the scanners..."
SEARCHING = "Searching online devices..."
FAILED_HEADING = "This PC is not listed on these scanners:"


def dev_ip(dev):
    return "192.0.2.%d" % (10 + int(dev[3:]))


class Sim:
    """qdxr-netsim playing `devices`: {name: cmd-script}, every one a
    Quillmont DXR-5000 named after itself; `delays`: {name: SNMP delay ms}."""

    count = 0

    def __init__(self, devices, delays=None):
        global REC
        Sim.count += 1
        base = "%s/sim%d" % (W, Sim.count)
        REC = base + ".rec"
        ready = base + ".ready"
        with open(base + ".conf", "w") as f:
            f.write("record %s\nready %s\n" % (REC, ready))
            for name, script in devices.items():
                f.write("device %s\nnetns %s\nobject 1.3.6.1.2.1.1.5.0 string %s\n" % (name, name, name))
                f.write("object 1.3.6.1.4.1.258.1.2.1.1.0 string Quillmont\n")
                f.write("object 1.3.6.1.4.1.258.1.2.1.2.0 string DXR-5000\n")
                f.write("object 1.3.6.1.4.1.258.405.1.1.1.3.0 integer 1\ncmd-script %s\n" % script)
                if delays and name in delays:
                    f.write("snmp-delay %d\n" % delays[name])
        self.out = open(base + ".out", "w")
        self.proc = subprocess.Popen([SIM, base + ".conf"], stdout=self.out, stderr=self.out)
        if not wait_for(lambda: os.path.exists(ready) or self.proc.poll() is not None, 10) \
                or self.proc.poll() is not None:
            raise RuntimeError("simulator did not start: " + open(base + ".out").read())
        self.rows = [("Quillmont DXR-5000", name, dev_ip(name)) for name in devices]

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.out.close()


def run_sim_case(name, devices, fn, delays=None, wait_window=True):
    print("--- %s (%.1f s)" % (name, time.time() - T0), flush=True)
    sim = t = None
    try:
        sim = Sim(devices, delays)
        t = Tool()
        if wait_window:
            t.wait_window()
        fn(t, sim)
    except Exception:
        check(name + ": ran to the end", False, traceback.format_exc())
    finally:
        if t:
            t.kill()
            report = re.search(r"(AddressSanitizer|LeakSanitizer|runtime error:).*", t.stderr())
            check(name + ": no sanitizer report", report is None, report.group(0) if report else "")
        if sim:
            sim.stop()


def reg_sequence(dev):
    """(command, parameter block) of every registration (03) and withdrawal
    (05) the device received, in order."""
    out = []
    pat = re.compile(r"^4d465050303230304d4c3031.{4}31(03|05)1c000000")
    for line in record_lines():
        parts = line.split()
        if len(parts) >= 4 and parts[0] == dev and parts[1] == "cmd":
            m = pat.match(parts[3])
            if m:
                out.append((m.group(1), parts[3][40:]))
    return out


def sorted_rows(t):
    return sorted(wait_for(lambda: t.table_rows(), 5) or [])


def start_apply(t, name):
    """Types a new PC name and presses Apply on the Network page."""
    box, entry = network_controls(t)
    t.set_entry(entry, name)
    wait_for(lambda: sensitive(t.button("Apply")), 5)
    press(t.button("Apply"))


def other_window(t):
    """The tool's newest mapped window that is not the main one (a dialog or
    a box)."""
    ws = wait_for(lambda: [w for w in t.visible_windows() if w != t.wid], 5)
    return max(ws) if ws else None


def shot(t, name, wid):
    """A screenshot for the README of window `wid`: mapped and drawn, never
    one flat colour."""
    check("screenshot %s shows a drawn window" % name,
          wid is not None and t.screenshot(os.path.join(SHOTS, name), wid))


def answering_during_pass(t, sim, silent):
    """While the pass waits for the silent scanners: the main window redraws
    and answers, and a second Apply or OK starts nothing."""
    check("pass under way: every silent scanner asked",
          wait_for(lambda: all(cmd_params(d, "03") for d in silent), 10))
    before = t.pixels()
    t.select_tab("General")
    eq("during the pass: the main window switches its page", t.current_tab(), ["General"])
    check("during the pass: the main window redraws", wait_for(lambda: t.pixels() != before, 5))
    t.select_tab("Network")
    eq("during the pass: the list answers", sorted(t.table_rows()), sorted(sim.rows))
    press(t.button("Apply"))
    press(t.button("OK"))
    if SHOTS:
        shot(t, "dxrtools-apply.png", other_window(t))
    # Each silent scanner gets three tries: the pass has not ended yet.
    check("all of this while the pass ran",
          t.dialog(0.1) is not None and all(len(cmd_params(d, "03")) < 3 for d in silent))


def group_apply():
    apply_rows = [
        # (what, cmd-script per scanner, lines of the box (None: no box),
        #  registration packets each scanner receives: one pass only)
        ("every scanner accepts, one after a busy answer: no box",
         {"dev1": "accept", "dev2": "busy,accept", "dev3": "accept"}, None,
         {"dev1": 1, "dev2": 2, "dev3": 1}),
        ("refusing and silent scanners named in one box",
         {"dev1": "accept", "dev2": "reply 0xE4", "dev3": "silent", "dev4": "busy,accept", "dev5": "silent"},
         ["192.0.2.12  dev2: refused (0xE4)", "192.0.2.13  dev3: no answer", "192.0.2.15  dev5: no answer"],
         {"dev1": 1, "dev2": 1, "dev3": 3, "dev4": 2, "dev5": 3}),
    ]
    for what, devices, lines, sends in apply_rows:
        def case(t, sim, what=what, lines=lines, sends=sends):
            eq(what + ": every scanner listed", sorted_rows(t), sorted(sim.rows))
            start_apply(t, "desk2")
            silent = [d for d, n in sends.items() if n == 3]
            if silent:
                d = t.dialog()
                check(what + ": dialog shown", d is not None and find(d, "label", REGISTERING) is not None)
                check(what + ": dialog has Cancel", d is not None and find(d, "push button", "Cancel") is not None)
                answering_during_pass(t, sim, silent)
            if lines is None:
                eventually(what + ": settings written", read_settings, four_lines("/tmp", "", "desk2", "1"), 30)
                eq(what + ": no box", t.alert(0.5), None)
            else:
                a = t.alert(40)
                check(what + ": a box", a is not None)
                eq(what + ": a warning box", a.name if a else None, "Warning")
                # In the order of the tool's list, which is the order the
                # search answers came in.
                in_list_order = [l for r in t.table_rows() for l in lines if l.split()[0] in r]
                eq(what + ": the box names exactly the scanners that did not accept",
                   t.alert_text(a) if a else None, ["\n".join([FAILED_HEADING] + in_list_order)])
                if a and SHOTS:
                    shot(t, "dxrtools-apply-failed.png", other_window(t))
                press(find(a, "push button", "OK"))
                eventually(what + ": settings written after the box", read_settings,
                           four_lines("/tmp", "", "desk2", "1"), 10)
                eq(what + ": one box only", t.alert(1), None)
            eq(what + ": registrations per scanner (one pass)",
               {d: len(cmd_params(d, "03")) for d in sends}, sends)
            eq(what + ": the registered name", {d: set(cmd_params(d, "03")) for d in sends},
               {d: {pc_record("desk2")} for d in sends})
            eq(what + ": the tool is still open (OK during the pass did nothing)", t.proc.poll(), None)
            eq(what + ": Apply done", sensitive(t.button("Apply")), False)

        write_settings(four_lines("/tmp", "", "desk", "1"))
        run_sim_case(what, devices, case)

    # Cancel stops waiting: what was registered stays, nothing is saved.
    start = four_lines("/tmp", "", "desk", "1")

    def cancel(t, sim):
        start_apply(t, "desk2")
        d = t.dialog()
        check("cancel: dialog shown", d is not None)
        check("cancel: the pass reached both scanners",
              wait_for(lambda: cmd_params("dev1", "03") and cmd_params("dev2", "03"), 10))
        press(find(d, "push button", "Cancel"))
        wait_for(lambda: t.dialog(0.1) is None, 5)
        eq("cancel: the dialog closes", t.dialog(0.1), None)
        eq("cancel: no box", t.alert(1), None)
        eq("cancel: settings untouched", read_settings(), start)
        eq("cancel: Apply still to be done", sensitive(t.button("Apply")), True)
        eq("cancel: the accepting scanner keeps its registration",
           [c for c, _ in reg_sequence("dev1")], ["05", "03"])
        press(t.button("Apply"))
        d = t.dialog()
        check("cancel: Apply can run again", d is not None)
        press(find(d, "push button", "Cancel"))
        wait_for(lambda: t.dialog(0.1) is None, 5)
        eq("cancel: the tool is still open", t.proc.poll(), None)

    write_settings(start)
    run_sim_case("Cancel during Apply", {"dev1": "accept", "dev2": "silent"}, cancel)


def group_rename():
    """What each listed scanner receives, in order, for one run of the tool."""
    rename_rows = [
        # (what, name in the file, steps, [(command, name)] each scanner receives, file at the end)
        ("new name: the old one withdrawn first", "oldname", [("name", "newname"), ("apply",)],
         [("05", "oldname"), ("03", "newname")], ("newname", "1")),
        ("same name: registration only", "desk", [("box",), ("box",), ("apply",)],
         [("03", "desk")], ("desk", "1")),
        ("unticked: the file's name withdrawn, nothing registered", "oldname", [("box",), ("apply",)],
         [("05", "oldname")], ("oldname", "0")),
        ("name edited, then unticked: still the file's name withdrawn", "oldname",
         [("name", "other"), ("box",), ("apply",)], [("05", "oldname")], ("other", "0")),
        ("a file name longer than the 15 characters sent, shown cut: the same name, registration only",
         "abcdefghijklmnopq", [("box",), ("box",), ("apply",)], [("03", "abcdefghijklmno")],
         ("abcdefghijklmno", "1")),
        ("two renames in one run: the first new name withdrawn by the second", "oldname",
         [("name", "newname"), ("apply",), ("name", "third"), ("apply",)],
         [("05", "oldname"), ("03", "newname"), ("05", "newname"), ("03", "third")], ("third", "1")),
    ]
    devices = {"dev1": "accept", "dev2": "accept", "dev3": "accept"}
    for what, old, steps, want, final in rename_rows:
        def case(t, sim, what=what, steps=steps, want=want, final=final):
            eq(what + ": every scanner listed", sorted_rows(t), sorted(sim.rows))
            box, entry = network_controls(t)
            name, listup = old[:15], "1"
            for step in steps:
                if step[0] == "name":
                    t.set_entry(entry, step[1])
                    name = step[1]
                elif step[0] == "box":
                    press(box)
                    listup = "0" if listup == "1" else "1"
                    wait_for(lambda: sensitive(entry) == (listup == "1"), 5)
                else:
                    wait_for(lambda: sensitive(t.button("Apply")), 5)
                    press(t.button("Apply"))
                    eventually(what + ": settings written", read_settings, four_lines("/tmp", "", name, listup),
                               20)
            eq(what + ": the file at the end", read_settings(), four_lines("/tmp", "", *final))
            expected = [(c, pc_record(n)) for c, n in want]
            for dev in devices:
                eventually(what + ": " + dev + " received", lambda: reg_sequence(dev), expected, 10)

        write_settings(four_lines("/tmp", "", old, "1"))
        run_sim_case(what, devices, case)


def group_startup():
    """dev1 answers every SNMP request 0.9 s late: the search at start takes
    several seconds."""
    devices = {"dev1": "accept", "dev2": "accept"}
    delays = {"dev1": 900}
    write_settings(four_lines("/tmp", "", "desk", "1"))

    def asked_name(dev):
        return any(l.split()[:2] == [dev, "snmp"] and SYSNAME_OID in l.split()[-1] for l in record_lines())

    def before_window(t, sim):
        started = time.time()
        t.wait_app()
        d = t.dialog(15)
        seen = time.time() - started
        check("start: search dialog shown", d is not None and find(d, "label", SEARCHING) is not None)
        print("   search dialog up %.2f s after the start" % seen, flush=True)
        eq("start: no main window yet", [w.name for w in t.app if w.getRoleName() == "frame"], [])
        eq("start: the dialog is the only window", len(t.visible_windows()), 1)
        eq("start: the dialog carries the tool's title", d.name if d else None, TITLE)
        check("start: the dialog is up while the search runs", not asked_name("dev1"))
        if SHOTS and d is not None:
            shot(t, "dxrtools-start-search.png", other_window(t))
        t.wait_window()
        eq("start: the dialog gone once the window shows", t.dialog(0.1), None)
        eq("start: the search fills the list", sorted_rows(t), sorted(sim.rows))

    run_sim_case("search dialog before the main window", devices, before_window, delays, wait_window=False)

    def cancelled(t, sim):
        t.wait_app()
        d = t.dialog(15)
        check("start cancelled: search dialog shown", d is not None)
        press(find(d, "push button", "Cancel"))
        t.wait_window()
        t.select_tab("Network")
        eq("start cancelled: the main window opens with an empty list", t.table_rows(), [])
        press(t.button("Search"))
        t.dialog()
        wait_for(lambda: t.dialog(0.1) is None, 30)
        eq("start cancelled: a later search fills the list", sorted_rows(t), sorted(sim.rows))
        press(t.button("Cancel"))
        eq("start cancelled: the tool ends with 0", t.wait_exit(), 0)

    run_sim_case("search at start cancelled", devices, cancelled, delays, wait_window=False)


def wait_threads(pid):
    """Names of the tool's wait-dialog workers still running."""
    names = []
    for task in os.listdir("/proc/%d/task" % pid) if os.path.isdir("/proc/%d/task" % pid) else []:
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return [n for n in names if n == "dxrtools-wait"]


def group_wait():
    """The one wait dialog: Cancel, or the tool's window closed, while the
    search at start, the Search button's search or Apply's pass waits. The
    tool answers within 1 s each time and its worker has ended."""
    # dev1 answers its SNMP requests late and never its registration.
    devices = {"dev1": "silent", "dev2": "accept"}
    delays = {"dev1": 900}
    rows = [
        # (what, phase, how)
        ("start-up search, Cancel", "start", "cancel"),
        ("start-up search, window closed", "start", "close"),
        ("Search button, Cancel", "search", "cancel"),
        ("Search button, main window closed", "search", "close"),
        ("Apply, Cancel", "apply", "cancel"),
        ("Apply, main window closed", "apply", "close"),
    ]

    def within(seconds, pred):
        return wait_for(pred, seconds, 0.02)

    def case(t, sim, what, phase, how):
        if phase == "start":
            t.wait_app()
            d = t.dialog(15)
            check(what + ": dialog shown", d is not None)
        else:
            t.wait_window()
            t.select_tab("Network")
            wait_for(lambda: t.table_rows(), 5)
            if phase == "search":
                press(t.button("Search"))
            else:
                start_apply(t, "desk2")
            d = t.dialog()
            check(what + ": dialog shown", d is not None)
            if phase == "apply":
                check(what + ": the pass waits on the silent scanner",
                      wait_for(lambda: cmd_params("dev1", "03"), 10))
        check(what + ": the worker runs", wait_for(lambda: wait_threads(t.proc.pid), 5))
        bar = find(d, "progress bar") if d is not None else None
        check(what + ": the dialog has its progress bar", bar is not None)
        dlg = other_window(t) if phase != "start" else (t.visible_windows() or [None])[0]
        if dlg:
            first = t.pixels(dlg)
            check(what + ": the bar moves while the worker waits",
                  wait_for(lambda: t.pixels(dlg) != first, 3, 0.1))
        if SHOTS and phase == "search" and how == "cancel":
            wid = other_window(t)
            if wid:
                t.screenshot(SHOTS + "/dxrtools-wait.png", wid)
        if how == "cancel":
            press(find(d, "push button", "Cancel"))
        else:
            wid = [w for w in t.visible_windows() if phase == "start" or w == t.wid]
            check(what + ": window to close found", bool(wid))
            if wid:
                wm_close(wid[0])
        started = time.time()
        if phase != "start" and how == "close":
            check(what + ": the tool ends within 1 s", within(1.0, lambda: t.proc.poll() is not None),
                  "still running after %.2f s" % (time.time() - started))
            eq(what + ": and ends with 0", t.wait_exit(5), 0)
            return
        if phase == "start":
            check(what + ": the main window opens within 1 s", within(1.0, lambda: t.visible_windows(TITLE)
                                                                        and t.dialog(0) is None))
        else:
            check(what + ": the dialog closes within 1 s", within(1.0, lambda: t.dialog(0) is None))
        check(what + ": the worker has ended within 1 s", within(1.0, lambda: not wait_threads(t.proc.pid)),
              "%.2f s" % (time.time() - started))
        t.wait_window()
        eq(what + ": the tool is still open", t.proc.poll(), None)
        press(t.button("Cancel"))
        eq(what + ": the tool ends with 0", t.wait_exit(), 0)

    for what, phase, how in rows:
        write_settings(four_lines("/tmp", "", "desk", "1"))
        run_sim_case(what, devices, lambda t, sim, w=what, p=phase, h=how: case(t, sim, w, p, h), delays,
                     wait_window=False)


GROUPS = {"settings": group_settings, "checks": group_checks, "pcname": group_pcname, "network": group_network,
          "cancel": group_cancel, "slow": group_slow, "lang": group_lang, "apply": group_apply,
          "rename": group_rename, "startup": group_startup, "wait": group_wait}

if __name__ == "__main__":
    GROUPS[sys.argv[1]]()
    print("%d failure(s)" % len(failures))
    sys.exit(1 if failures else 0)
