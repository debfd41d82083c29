"""Drives QuillmontDXRTools through the accessibility interface, as a user
sees it: windows, labels, entries, check boxes, buttons, list rows and
message boxes are found by role and name; keys go through the X server.

Used by drive.py; needs DISPLAY and a session bus (dbus-run-session)."""

import ctypes
import os
import subprocess
import time

import pyatspi

BUILD = os.environ["QDXR_BUILD_DIR"]
TOOL = os.path.join(BUILD, "tools", "QuillmontDXRTools")
TITLE = "Quillmont DXR Tools"


def wait_for(pred, timeout=15.0, step=0.05):
    end = time.time() + timeout
    while True:
        try:
            v = pred()
        except Exception:  # objects vanish while a window closes
            v = None
        if v:
            return v
        if time.time() > end:
            return v
        time.sleep(step)


def viewable(wid):
    """The window and all its ancestors are mapped."""
    r = subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True, text=True)
    return r.returncode == 0 and "Map State: IsViewable" in r.stdout


def colours(path):
    """Number of distinct colours in a picture file (ImageMagick)."""
    r = subprocess.run(["identify", "-format", "%k", path], capture_output=True, text=True, check=True)
    return int(r.stdout.strip() or 0)


# --- Closing a window as a window manager would: WM_DELETE_WINDOW ---------

class _XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessage), ("pad", ctypes.c_long * 24)]


def wm_close(wid):
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(None)
    ev = _XEvent()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = wid
    ev.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.l[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(dpy, wid, 0, 0, ctypes.byref(ev))
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)


def xdotool(*args):
    return subprocess.run(["xdotool"] + list(args), capture_output=True, text=True).stdout.strip()


# --- Accessible tree ------------------------------------------------------

def find(root, role, name=None, index=0):
    """The index-th node of `role` (and `name`) in document order, or None."""
    left = [index]

    def walk(node):
        try:
            if node.getRoleName() == role and (name is None or node.name == name):
                if left[0] == 0:
                    return node
                left[0] -= 1
            for c in node:
                r = walk(c)
                if r is not None:
                    return r
        except Exception:
            pass
        return None

    return walk(root)


def find_all(root, role):
    found = []

    def walk(node):
        try:
            if node.getRoleName() == role:
                found.append(node)
            for c in node:
                walk(c)
        except Exception:
            pass

    walk(root)
    return found


def states(acc):
    return acc.getState()


def sensitive(acc):
    return states(acc).contains(pyatspi.STATE_SENSITIVE)


def checked(acc):
    return states(acc).contains(pyatspi.STATE_CHECKED)


def text_of(acc):
    t = acc.queryText()
    return t.getText(0, -1)


def press(acc):
    acc.queryAction().doAction(0)


class Tool:
    """One run of the tool."""

    def __init__(self, env=None, args=()):
        e = dict(os.environ)
        e["GTK_MODULES"] = "gail:atk-bridge"
        e["NO_AT_BRIDGE"] = "0"
        if env:
            e.update(env)
        self.stderr_path = "/tmp/qdxr-tool-stderr-%d.txt" % time.time_ns()
        self.err = open(self.stderr_path, "w")
        self.proc = subprocess.Popen([TOOL] + list(args), env=e, stdout=self.err, stderr=self.err)
        self.app = None
        self.win = None
        self.wid = None

    def wait_app(self, timeout=30):
        """The tool's accessible application, before any window is up."""
        def app():
            for a in pyatspi.Registry.getDesktop(0):
                try:
                    if a and a.get_process_id() == self.proc.pid:
                        return a
                except Exception:
                    pass
            return None
        self.app = wait_for(app, timeout)
        if not self.app:
            raise RuntimeError("tool did not register with AT-SPI; stderr:\n" + self.stderr())
        return self

    def visible_windows(self, name=None):
        """X windows of the tool that are mapped (optionally by exact title)."""
        args = ["search", "--all", "--onlyvisible", "--pid", str(self.proc.pid)]
        if name is not None:
            args += ["--name", "^" + name + "$"]
        return [int(w) for w in xdotool(*args).split()]

    def wait_window(self, timeout=30):
        def app():
            d = pyatspi.Registry.getDesktop(0)
            for a in d:
                try:
                    if a and a.get_process_id() == self.proc.pid:
                        for w in a:
                            if w.getRoleName() == "frame" and w.name:
                                return (a, w)
                except Exception:
                    pass
            return None
        r = wait_for(app, timeout)
        if not r:
            raise RuntimeError("tool window did not appear; stderr:\n" + self.stderr())
        self.app, self.win = r
        self.wid = int(wait_for(lambda: xdotool("search", "--onlyvisible", "--pid", str(self.proc.pid),
                                                      "--name", "^" + self.win.name + "$").split("\n")[0], 10))
        return self

    def stderr(self):
        if not self.err.closed:
            self.err.flush()
        with open(self.stderr_path) as f:
            return f.read()

    def button(self, name):
        return find(self.win, "push button", name)

    def tab(self, name):
        return find(self.win, "page tab", name)

    def select_tab(self, name):
        tabs = find(self.win, "page tab list")
        for i, t in enumerate(tabs):
            if t.name == name:
                sel = tabs.querySelection()
                sel.selectChild(i)
                wait_for(lambda: sel.isChildSelected(i), 5)
                return t
        raise RuntimeError("no tab " + name)

    def current_tab(self):
        tabs = find(self.win, "page tab list")
        sel = tabs.querySelection()
        return [t.name for i, t in enumerate(tabs) if sel.isChildSelected(i)]

    def entries(self, root=None):
        return find_all(root or self.win, "text")

    def entry_after_label(self, label_text, root=None):
        """The entry that a label names: the text field in the same table."""
        label = find(root or self.win, "label", label_text)
        parent = label.parent
        for c in parent:
            if c.getRoleName() == "text":
                return c
        raise RuntimeError("no entry beside " + label_text)

    def set_entry(self, entry, text):
        entry.queryEditableText().setTextContents(text)

    def type_into(self, entry, text):
        entry.queryComponent().grabFocus()
        wait_for(lambda: states(entry).contains(pyatspi.STATE_FOCUSED), 5)
        xdotool("windowfocus", "--sync", str(self.wid))
        entry.queryComponent().grabFocus()
        subprocess.run(["xdotool", "type", "--delay", "20", text], check=True)
        time.sleep(0.2)

    def click(self, acc):
        ext = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        xdotool("mousemove", "--sync", str(ext.x + ext.width // 2), str(ext.y + ext.height // 2))
        xdotool("click", "1")

    def alert(self, timeout=10):
        def get():
            for w in self.app:
                if w.getRoleName() == "alert" and states(w).contains(pyatspi.STATE_SHOWING):
                    return w
            return None
        return wait_for(get, timeout)

    def dialog(self, timeout=10):
        def get():
            for w in self.app:
                if w.getRoleName() == "dialog" and states(w).contains(pyatspi.STATE_SHOWING):
                    return w
            return None
        return wait_for(get, timeout)

    def alert_text(self, alert):
        return [l.name for l in find_all(alert, "label") if l.name]

    def table_rows(self):
        t = find(self.win, "table").queryTable()
        rows = []
        for r in range(t.nRows):
            rows.append(tuple(t.getAccessibleAt(r, c).name for c in range(t.nColumns)))
        return rows

    def table_headers(self):
        t = find(self.win, "table").queryTable()
        return [t.getColumnHeader(c).name for c in range(t.nColumns)]

    def close(self):
        wm_close(self.wid)

    def wait_exit(self, timeout=20):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.err.close()

    def screenshot(self, path, wid=None, timeout=5):
        """Saves the window once it is mapped and drawn (more than one colour
        on it); False when it never was within `timeout`, or the saved
        picture is one flat colour."""
        wid = wid or self.wid

        def drawn():
            if not viewable(wid):
                return False
            px = self.pixels(wid)
            return len({px[i:i + 3] for i in range(0, len(px), 3)}) > 1

        if not wait_for(drawn, timeout):
            return False
        subprocess.run(["import", "-window", str(wid), path], check=True)
        return colours(path) > 1

    def pixels(self, wid=None):
        """The window's pixels as the X server holds them."""
        return subprocess.run(["import", "-window", str(wid or self.wid), "-depth", "8", "rgb:-"],
                              capture_output=True, check=True).stdout
