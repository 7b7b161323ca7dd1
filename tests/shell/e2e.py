#!/usr/bin/env python3
"""End to end: the real program in a virtual display, driven as a user would.

Starts its own Xvfb (no window manager), starts the program with the test-only
probe (CORVESSA_TEST_PROBE=1: the shell prints when the view is built, where its
click targets are and each change of the status line), then with xdotool:
clicks the drop zone, picks a Markdown file in the native open dialog, keeps the
proposed target (docx), presses the convert button, confirms the native save
dialog, and checks the .docx that Pandoc wrote and the success line, whose long
output path wraps inside the window. Then a conversion refused (a damaged .pdf
source, which the PDF reader refuses) and its failure line, closing the
window, once idle and once during a conversion (the question, kept on), the
bridge through the real web view (refusal texts, malformed and oversized
messages, served files), alert() as a native message box, the origin lock and
a file dropped on the window. Last, long work with a stand-in converter on
PATH that sleeps and leaves a grandchild: stale scratch folders at start, the
stop button, the open actions (recorded through CORVESSA_TEST_OPEN_LOG), the
close question with both answers, and SIGTERM, SIGINT and SIGHUP.
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

TITLE = "Corvessa 万能文档转换"
SUCCESS = "✅ 转换成功: "
FAILURE = "❌ 转换失败: "
STOPPED = "已停止转换"
NOTHING_TO_OPEN = "没有可打开的转换结果"
QUESTION = "正在转换，关闭窗口将停止转换。"


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    raise SystemExit(1)


def start_xvfb():
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 30
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    if not number.strip():
        proc.kill()
        fail("Xvfb did not start")
    return proc, ":" + number.decode().strip()


class App:
    """The program under test and the probe lines it prints."""

    def __init__(self, binary, env, log_path):
        self.log = open(log_path, "w", encoding="utf-8")
        self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE,
                                     stderr=self.log, text=True, encoding="utf-8")
        self.events = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.status = None
        self.focus_log = []  # every control that took the keyboard focus, in order

    def _read(self):
        for line in self.proc.stdout:
            self.log.write(line)
            self.log.flush()
            parts = line.rstrip("\n").split(" ", 2)
            if len(parts) == 3 and parts[0] == "probe":
                try:
                    event = json.loads(parts[2])
                except json.JSONDecodeError:
                    continue
                if event.get("event") == "focus":
                    self.focus_log.append(event.get("target"))
                else:
                    self.events.put(event)

    def wait_focus(self, count, what, timeout=5):
        """The control that took the focus as the count-th (from 1) since the start."""
        deadline = time.monotonic() + timeout
        while len(self.focus_log) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        if len(self.focus_log) < count:
            fail(f"{what}: the focus went nowhere on the page (so far {self.focus_log!r})")
        return self.focus_log[count - 1]

    def wait_event(self, predicate, what, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                event = self.events.get(timeout=0.5)
            except queue.Empty:
                if self.proc.poll() is not None:
                    fail(f"the program exited ({self.proc.returncode}) while waiting for {what}")
                continue
            if event.get("event") == "status":
                self.status = event.get("text")
            if predicate(event):
                return event
        fail(f"timed out waiting for {what} (status line: {self.status!r})")

    def drain(self, seconds):
        """Every probe event within the next few seconds."""
        events = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                events.append(self.events.get(timeout=0.2))
            except queue.Empty:
                pass
        return events

    def expect_clean_exit(self, after, timeout=30):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            fail(f"the program did not end after {after}")
        if code != 0:
            fail(f"exit status {code} after {after}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class Desktop:
    def __init__(self, display):
        self.display = display
        self.env = dict(os.environ, DISPLAY=display)

    def xdotool(self, *args, check=True):
        result = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True,
                                encoding="utf-8")
        if check and result.returncode != 0:
            fail(f"xdotool {' '.join(args)}: {result.stderr.strip()}")
        return result.stdout.strip()

    def find_window(self, name, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.xdotool("search", "--onlyvisible", "--name", name, check=False)
            if found:
                return found.split()[-1]
            time.sleep(0.2)
        fail(f"no window named {name!r} appeared")

    def window_gone(self, window, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            visible = self.xdotool("search", "--onlyvisible", "--name", ".", check=False).split()
            if window not in visible:
                return
            time.sleep(0.2)
        fail(f"window {window} did not close")

    def find_message_box(self, what, timeout=20):
        """A visible window titled like the program that is not the main window (by its size)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.xdotool("search", "--onlyvisible", "--name", "^" + TITLE + "$", check=False)
            boxes = [w for w in found.split() if self.geometry(w) != (600, 834)]
            if boxes:
                return boxes[0]
            time.sleep(0.2)
        fail(f"{what} showed no native message box")

    def geometry(self, window):
        out = self.xdotool("getwindowgeometry", window)
        for line in out.splitlines():
            if "Geometry:" in line:
                width, height = line.split(":")[1].strip().split("x")
                return int(width), int(height)
        fail("no geometry for window " + window)

    def click(self, window, rect):
        x = int(rect[0] + rect[2] / 2)
        y = int(rect[1] + rect[3] / 2)
        self.xdotool("mousemove", "--window", window, str(x), str(y))
        time.sleep(0.2)
        self.xdotool("click", "1")

    def answer_file_dialog(self, title, path, save):
        dialog = self.find_window(title)
        time.sleep(0.5)  # let the chooser finish populating before typing
        self.xdotool("windowfocus", "--sync", dialog)
        if save:
            # The name field has focus, holding the proposed name; a full path replaces it.
            self.xdotool("key", "--clearmodifiers", "ctrl+a")
        else:
            self.xdotool("key", "--clearmodifiers", "ctrl+l")
        time.sleep(0.3)
        self.xdotool("type", "--delay", "20", path)
        time.sleep(0.5)
        self.xdotool("key", "Return")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if dialog not in self.xdotool("search", "--onlyvisible", "--name", title,
                                          check=False).split():
                return
            time.sleep(0.3)
        # A completion popup may have taken the first Return.
        self.xdotool("windowfocus", "--sync", dialog, check=False)
        self.xdotool("key", "Return", check=False)
        self.window_gone(dialog)

    def screenshot(self, path):
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True)

    def request_close(self, window):
        """WM_DELETE_WINDOW, as a window manager's close button sends it."""
        x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                        ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                        ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        dpy = x11.XOpenDisplay(self.display.encode())
        if not dpy:
            fail("cannot open the display to send WM_DELETE_WINDOW")
        event = Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(window)
        event.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        x11.XSendEvent(dpy, int(window), 0, 0, ctypes.byref(event))
        x11.XFlush(dpy)
        x11.XCloseDisplay(dpy)


def check_docx(path, expected_text, read_back=True):
    with open(path, "rb") as f:
        if f.read(2) != b"PK":
            fail(f"{path} is not a zip file")
    with zipfile.ZipFile(path) as z:
        if "word/document.xml" not in z.namelist():
            fail(f"{path} has no word/document.xml")
        document = z.read("word/document.xml").decode("utf-8")
    if not read_back:
        if expected_text not in document:
            fail(f"{path} does not hold {expected_text!r}")
        return
    text = subprocess.run(["pandoc", path, "-t", "plain"], capture_output=True, text=True,
                          check=True, timeout=60).stdout
    if expected_text not in text:
        fail(f"pandoc read back {text!r}, without {expected_text!r}")


# Run in the page by the test-only CORVESSA_TEST_EVAL: the bridge through the real
# web view, then alert(), then attempts to leave the app's origin.
BRIDGE_SCRIPT = r"""
(async () => {
  const post = (o) => window.webkit.messageHandlers.corvessaProbe.postMessage(JSON.stringify(o));
  const settle = async (p) => {
    try { return { ok: true, value: await p }; } catch (e) { return { ok: false, error: String(e) }; }
  };
  const invoke = window.corvessa.invoke;
  const raw = window.webkit.messageHandlers.corvessa;
  const r = {};
  r.unknown = await settle(invoke("convert", {}));
  r.acl = await settle(invoke("fs:write_file", { path: "/tmp/x", data: [] }));
  r.args = await settle(invoke("convert_file", { input: "/a", output: 1 }));
  r.option = await settle(invoke("convert_file",
    { input: "--lua-filter=x.lua", output: "/tmp/o.docx", from: "md", to: "docx" }));
  r.name = await settle(invoke("core:app_name"));
  r.cancel = await settle(invoke("cancel_conversion"));
  r.openFile = await settle(invoke("open_output_file", { path: "/etc/hostname" }));
  r.openFolder = await settle(invoke("open_output_folder"));
  r.size = await settle(invoke("core:window_inner_size"));
  r.outside = await settle(invoke("fs:read_text_file", { path: "/etc/hostname" }));
  r.unsupported = await settle(invoke("convert_file", { input: "/a", output: "/b", from: "MD", to: "docx" }));
  r.bigPath = await settle(invoke("convert_file",
    { input: "/" + "a".repeat(1024 * 1024) + ".md", output: "/tmp/o.docx", from: "md", to: "docx" }));
  r.notText = await settle(raw.postMessage(42));
  r.tooBig = await settle(raw.postMessage("x".repeat(8 * 1024 * 1024 + 1)));
  r.deep = await settle(raw.postMessage('{"cmd":"x","args":' + "[".repeat(1000000) + "]".repeat(1000000) + "}"));
  const served = async (path) => {
    try {
      const response = await fetch(path);
      return { status: response.status, type: response.headers.get("content-type"),
               size: (await response.arrayBuffer()).byteLength };
    } catch (e) { return { error: String(e) }; }
  };
  r.missing = await served("./assets/missing.js");
  r.icon = await served("./icon.webp");
  r.entry = await served("./index.html");
  r.frozen = (() => { try { window.corvessa = null; } catch (e) {} return typeof window.corvessa.invoke; })();
  post({ event: "bridge", results: r });
  alert("你好, alert");
  setTimeout(() => { location.href = "file:///etc/hostname"; }, 100);
  setTimeout(() => { location.href = "https://example.org/"; }, 300);
  setTimeout(() => { window.open("https://example.org/", "_blank"); }, 500);
  setTimeout(() => post({ event: "still-here", href: location.href }), 2000);
})();
"""


# Run in the page of the first window: after each change of the status line, what
# it shows, the hint under it and whether anything runs past the window's right edge;
# and each control that takes the keyboard focus.
LAYOUT_SCRIPT = r"""
(() => {
  const post = (o) => window.webkit.messageHandlers.corvessaProbe.postMessage(JSON.stringify(o));
  document.addEventListener("focusin", (e) =>
    post({ event: "focus", target: e.target.className || e.target.tagName.toLowerCase() }));
  document.addEventListener("focusout", (e) => {
    if (e.relatedTarget === null) post({ event: "focus", target: "none" });
  });
  const rect = (e) => { const r = e.getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; };
  let last = null;
  const report = () => requestAnimationFrame(() => {
    const status = document.querySelector(".status");
    const hint = document.querySelector(".status-hint");
    const text = status ? status.textContent : "";
    const key = text + "|" + (hint ? hint.textContent : "");
    if (key === last) return;
    last = key;
    post({ event: "layout", status: text, hint: hint ? hint.textContent : null,
           statusRect: status ? rect(status) : null, width: document.documentElement.clientWidth,
           sideways: document.documentElement.scrollWidth - document.documentElement.clientWidth });
  });
  new MutationObserver(report).observe(document.body, { subtree: true, childList: true, characterData: true });
})();
"""


def check_layout(app, status, hint):
    """The outcome laid out whole inside the window: no sideways scrolling, the card within the
    width. Answers the status card's place."""
    layout = app.wait_event(lambda e: e.get("event") == "layout" and e.get("status") == status,
                            "the outcome's layout")
    if layout["hint"] != hint:
        fail(f"hint {layout['hint']!r}, expected {hint!r}")
    x, _, width, height = layout["statusRect"]
    if layout["sideways"] != 0 or x < 0 or x + width > layout["width"]:
        fail(f"the status line runs past the window: {layout!r}")
    return layout["statusRect"]


def check_keyboard(app, desk, window):
    """After an answer the convert button has the focus back, and Tab goes round the controls."""
    deadline = time.monotonic() + 5
    while (not app.focus_log or app.focus_log[-1] != "convert-btn") and time.monotonic() < deadline:
        time.sleep(0.05)
    if not app.focus_log or app.focus_log[-1] != "convert-btn":
        fail(f"the focus did not come back to the convert button: {app.focus_log[-3:]!r}")
    desk.xdotool("windowfocus", "--sync", window)
    time.sleep(0.5)  # the page's own focus events for the window's focus come first
    seen = []
    for press in range(7):
        before = len(app.focus_log)
        desk.xdotool("key", "Tab")
        seen.append(app.wait_focus(before + 1, f"Tab press {press + 1}"))
    if seen != ["drop-zone", "select", "convert-btn"] * 2 + ["drop-zone"]:
        fail(f"Tab went {seen!r}")
    print("focus back on the convert button; seven Tab presses: " + " > ".join(seen))


def check_drop(app, desk, helper, dropped_file):
    """A file dragged onto the window changes nothing on the page.

    The helper's own drop area first takes the same drag, so a refused drop on
    the window is the window's doing and not a drag that never happened."""
    proc = subprocess.Popen([helper, "file://" + dropped_file, "700"], env=desk.env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line.strip()) for line in proc.stdout],
                     daemon=True).start()

    def expect(prefix, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = lines.get(timeout=0.5)
            except queue.Empty:
                continue
            if line.startswith(prefix):
                return line
        fail(f"drag helper: no {prefix!r}")

    def drag(to_x, to_y):
        x, y = 850, 75  # the helper's "drag me" area
        desk.xdotool("mousemove", str(x), str(y))
        time.sleep(0.3)
        desk.xdotool("mousedown", "1")
        for step in range(1, 21):
            desk.xdotool("mousemove", str(x + (to_x - x) * step // 20), str(y + (to_y - y) * step // 20))
            time.sleep(0.05)
        time.sleep(0.8)
        desk.xdotool("mouseup", "1")

    try:
        expect("ready")
        desk.find_window("^drag-source$")
        time.sleep(0.5)
        drag(850, 225)
        received = expect("drop-received")
        if not received.endswith(dropped_file):
            fail(f"helper received {received!r}")
        drag(300, 290)  # the drop zone of the page
        expect("drag-failed")
        events = app.drain(2)
        changed = [e for e in events if e.get("event") in ("loaded", "file", "status")]
        if changed:
            fail(f"the drop changed the page: {changed!r}")
        print("file dropped on the window: refused, page unchanged")
    finally:
        proc.terminate()
        proc.wait()


def window_of(desk):
    return desk.find_window("^" + TITLE + "$")


def check_no_zoom(desk, window):
    """ctrl+wheel and ctrl +/-/0 leave the page as it is (compared pixel for pixel)."""
    def pixels():
        return subprocess.run(["import", "-window", window, "rgb:-"], env=desk.env,
                              capture_output=True, check=True).stdout

    desk.xdotool("mousemove", "--window", window, "300", "290")
    time.sleep(0.8)
    before = pixels()
    desk.xdotool("keydown", "ctrl")
    for button in ("4", "4", "4", "5"):
        desk.xdotool("click", button)
        time.sleep(0.1)
    desk.xdotool("keyup", "ctrl")
    for key in ("ctrl+plus", "ctrl+equal", "ctrl+minus", "ctrl+minus", "ctrl+0", "ctrl+KP_Add"):
        desk.xdotool("key", key)
        time.sleep(0.1)
    time.sleep(1)
    if pixels() != before:
        fail("ctrl+wheel or ctrl +/-/0 changed the page")
    print("ctrl+wheel and ctrl +/-/0: page unchanged")


def check_bridge(app, desk, env, artifacts, drag_helper, dropped_file):
    """The injected bridge, alert() and the origin lock, in the real web view."""
    app = App(app, dict(env, CORVESSA_TEST_EVAL=BRIDGE_SCRIPT), os.path.join(artifacts, "app-3.log"))
    try:
        results = app.wait_event(lambda e: e.get("event") == "bridge", "the bridge checks")["results"]
        expected = {
            "unknown": {"ok": False, "error": "Command convert not found"},
            "acl": {"ok": False, "error": "Command fs:write_file not allowed by ACL"},
            "args": {"ok": False, "error": "invalid args `output` for command `convert_file`: "
                                           "expected a string, found a number"},
            "option": {"ok": False, "error": "invalid args `input` for command `convert_file`: "
                                             "expected an absolute path"},
            "name": {"ok": True, "value": TITLE},
            "cancel": {"ok": True, "value": False},
            "openFile": {"ok": False, "error": NOTHING_TO_OPEN},
            "openFolder": {"ok": False, "error": NOTHING_TO_OPEN},
            "unsupported": {"ok": True, "value": {"success": False,
                                                  "message": "不支持的格式: MD -> docx",
                                                  "output_path": ""}},
            "frozen": "function",
        }
        for key, want in expected.items():
            if results.get(key) != want:
                fail(f"bridge {key}: {results.get(key)!r}, expected {want!r}")
        if results["missing"].get("status") != 404:
            fail(f"an unknown path answered {results['missing']!r}, expected 404")
        if results["icon"].get("status") != 200 or results["icon"].get("type") != "image/webp":
            fail(f"icon.webp answered {results['icon']!r}")
        if results["entry"].get("type") != "text/html; charset=utf-8":
            fail(f"index.html answered {results['entry']!r}")
        size = results["size"]
        if not size["ok"] or size["value"]["width"] != 600 or size["value"]["height"] != 834:
            fail(f"core:window_inner_size {size!r}")
        if results["outside"]["ok"] or "outside the application's folders" not in results["outside"]["error"]:
            fail(f"fs read outside: {results['outside']!r}")
        big = results["bigPath"]
        if not big["ok"] or big["value"]["success"] is not False or not big["value"]["message"]:
            fail(f"a 1 MiB path must reach convert_file and fail there: {str(big)[:300]!r}")
        for key, text in (("notText", "malformed bridge message"), ("tooBig", "bridge message too large"),
                          ("deep", "nested deeper than")):
            answer = results[key]
            if not answer["ok"] or text not in answer["value"]:
                fail(f"raw {key}: {str(answer)[:300]!r}")
        print("bridge in the web view: refusal texts, grants, malformed and oversized messages ok;"
              " 1 MiB path answered: " + big["value"]["message"][:60])

        # alert() became a native message box, titled with the product name.
        box = desk.find_message_box("alert()")
        time.sleep(0.5)
        desk.screenshot(os.path.join(artifacts, "alert.png"))
        desk.xdotool("windowfocus", "--sync", box)
        desk.xdotool("key", "Return")
        desk.window_gone(box)
        print("alert(): native message box shown and dismissed")

        still = app.wait_event(lambda e: e.get("event") == "still-here", "the page after the navigations")
        if still["href"] != "corvessa://app/index.html":
            fail(f"the page left its origin: {still['href']!r}")
        visible = desk.xdotool("search", "--onlyvisible", "--name", ".", check=False).split()
        if visible != [window_of(desk)]:
            fail(f"window.open() left {len(visible)} visible windows, expected only the main one")
        print("navigation to file:// and https:// refused, no new window")
        check_no_zoom(desk, window_of(desk))
        check_drop(app, desk, drag_helper, dropped_file)
    finally:
        app.stop()


def descendants(pid):
    """Process ids below pid, read from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def web_process(app):
    """The pid of the web view's page process."""
    for pid in descendants(app.proc.pid):
        try:
            with open(f"/proc/{pid}/comm", encoding="utf-8") as f:
                name = f.read().strip()
        except OSError:
            continue
        if name.startswith("WebKitWebProces"):
            return pid
    fail("no web process found below the program")


def kill_web_process(app):
    """SIGKILL to the web view's page process, as a crash would end it."""
    os.kill(web_process(app), signal.SIGKILL)


def check_crash_reloads(binary, desk, env, artifacts):
    """A page process that keeps dying is reloaded a few times, then reported in a message box."""
    app = App(binary, env, os.path.join(artifacts, "app-crash.log"))
    try:
        app.wait_event(lambda e: e.get("event") == "rendered", "the page to render")
        for crash in range(1, 4):
            kill_web_process(app)
            app.wait_event(lambda e: e.get("event") == "page-died", f"crash {crash} to be seen")
            app.wait_event(lambda e: e.get("event") == "rendered", f"the page reloaded after crash {crash}")
        kill_web_process(app)
        app.wait_event(lambda e: e.get("event") == "page-died", "crash 4 to be seen")
        box = desk.find_message_box("a page that kept crashing")
        if any(e.get("event") == "rendered" for e in app.drain(1)):
            fail("the page was reloaded a fourth time within a minute")
        desk.screenshot(os.path.join(artifacts, "page-failed.png"))
        desk.xdotool("windowfocus", "--sync", box)
        desk.xdotool("key", "Return")
        app.expect_clean_exit("the page failure was shown")
        print("page process killed: reloaded 3 times, then a message box, then the program ended")
    finally:
        app.stop()


def check_pixel(desk, window, rect, expected, what, timeout=0):
    """The colour just inside the left edge of rect (past a 2 px border), mid-height; within
    `timeout` seconds, since the window may paint a little after the page has changed."""
    x, y = int(rect[0]) + 5, int(rect[1] + rect[3] / 2)
    deadline = time.monotonic() + timeout
    while True:
        out = subprocess.run(["import", "-window", window, "-crop", f"1x1+{x}+{y}", "-depth", "8",
                              "txt:-"], env=desk.env, capture_output=True, text=True, check=True).stdout
        found = out.split("#")[-1][:6].lower() if "#" in out else out
        if found == expected or time.monotonic() >= deadline:
            break
        time.sleep(0.2)
    if found != expected:
        fail(f"{what} is #{found} at {x},{y}, expected #{expected}")
    print(f"{what}: #{found}")


# A stand-in converter found first on PATH. A source holding SLOW makes it
# write the start of its output, start a grandchild that sleeps, record both
# pids and wait; any other source gets its whole output at once.
STAND_IN = r"""#!/bin/sh
PATH=/usr/bin:/bin
out= previous= slow=
for arg in "$@"; do
    [ "$previous" = -o ] && out=$arg
    if [ -f "$arg" ] && grep -q SLOW "$arg" 2>/dev/null; then slow=1; fi
    previous=$arg
done
if [ -z "$slow" ]; then
    printf 'converted by the stand-in' > "$out"
    exit 0
fi
printf 'half a docum' > "$out"
sleep 300 &
echo "$$ $!" > "$CORVESSA_STANDIN_PIDS.part"
mv "$CORVESSA_STANDIN_PIDS.part" "$CORVESSA_STANDIN_PIDS"
wait
"""

# Reports the long-work elements: the stop button, the running time and the open actions.
LONG_WORK_SCRIPT = r"""
(() => {
  const post = (o) => window.webkit.messageHandlers.corvessaProbe.postMessage(JSON.stringify(o));
  const rect = (e) => { if (!e) return null; const r = e.getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; };
  const button = (text) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
  let last = null;
  let lastNote = "";
  const report = () => {
    const elapsed = document.querySelector(".elapsed");
    const state = { event: "long", elapsed: elapsed ? elapsed.textContent : null,
      stop: rect(button("停止转换")), openFile: rect(button("打开文件")),
      openFolder: rect(button("打开所在文件夹")) };
    const key = JSON.stringify(state);
    if (key !== last) { last = key; post(state); }
    const note = document.querySelector(".open-note");
    const noteText = note ? note.textContent : "";
    if (noteText !== lastNote) { lastNote = noteText; post({ event: "open-note", text: noteText }); }
  };
  new MutationObserver(report).observe(document.body, { subtree: true, childList: true,
    characterData: true, attributes: true });
  report();
})();
"""


def alive(pid):
    """Whether pid runs (a zombie counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


class LongWork:
    """The stand-in converter, its scratch area and what the program leaves there."""

    def __init__(self, work, env):
        self.bin = os.path.join(work, "stand-in-bin")
        self.tmp = os.path.join(work, "tmp")
        self.out = os.path.join(work, "long-out")
        for folder in (self.bin, self.tmp, self.out):
            os.makedirs(folder)
        converter = os.path.join(self.bin, "pandoc")
        with open(converter, "w", encoding="utf-8") as f:
            f.write(STAND_IN)
        os.chmod(converter, 0o755)
        self.pids = os.path.join(work, "stand-in.pids")
        self.open_log = os.path.join(work, "open.log")
        self.env = dict(env, PATH=self.bin + ":/usr/bin:/bin", TMPDIR=self.tmp,
                        CORVESSA_STANDIN_PIDS=self.pids, CORVESSA_TEST_OPEN_LOG=self.open_log,
                        CORVESSA_TEST_EVAL=LONG_WORK_SCRIPT)
        self.slow = os.path.join(work, "slow.md")
        with open(self.slow, "w", encoding="utf-8") as f:
            f.write("# SLOW\n\nA long document.\n")
        self.quick = os.path.join(work, "quick.md")
        with open(self.quick, "w", encoding="utf-8") as f:
            f.write("# Quick\n")
        self.foreign = []

    def converter_pids(self, timeout=30):
        deadline = time.monotonic() + timeout
        while not os.path.exists(self.pids) and time.monotonic() < deadline:
            time.sleep(0.1)
        if not os.path.exists(self.pids):
            fail("the stand-in converter never ran")
        with open(self.pids, encoding="utf-8") as f:
            pids = [int(p) for p in f.read().split()]
        os.remove(self.pids)
        return pids

    def scratch_folders(self):
        return sorted(n for n in os.listdir(self.tmp) if n not in self.foreign)

    def expect_nothing_left(self, pids, what):
        deadline = time.monotonic() + 10
        while any(alive(p) for p in pids) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = [p for p in pids if alive(p)]
        if left:
            fail(f"{what}: converter processes {left} still run")
        if self.scratch_folders():
            fail(f"{what}: scratch folders left: {self.scratch_folders()}")

    def expect_output_folder(self, files, what):
        found = sorted(os.listdir(self.out))
        if found != sorted(files):
            fail(f"{what}: the output folder holds {found}, expected {sorted(files)}")

    def plant_scratch_folders(self):
        """A folder a killed run left, and folders that are not such: a live process's,
        names that only look alike, another program's."""
        dead = subprocess.Popen(["true"])
        dead.wait()
        stale = f"corvessa-{dead.pid}.12345-AbC123"
        with open(f"/proc/{os.getpid()}/stat", encoding="utf-8") as f:
            stat = f.read()
        own_start = stat[stat.rindex(")") + 2:].split()[19]
        self.foreign = [f"corvessa-{os.getpid()}.{own_start}-Live01", "corvessa-notes",
                        f"corvessa-{dead.pid}-AbC123", "other-1.2-AbC123"]
        for name in [stale] + self.foreign:
            os.makedirs(os.path.join(self.tmp, name, "inside"))
        return stale


def answer_save_replacing(desk, path):
    """The save dialog with a name that exists: confirms the replacement it asks about."""
    dialog = desk.find_window("Save File")
    time.sleep(0.5)
    desk.xdotool("windowfocus", "--sync", dialog)
    desk.xdotool("key", "--clearmodifiers", "ctrl+a")
    time.sleep(0.3)
    desk.xdotool("type", "--delay", "20", path)
    time.sleep(0.5)
    desk.xdotool("key", "Return")
    time.sleep(1.5)
    # The confirmation's default button replaces.
    desk.xdotool("key", "Return")
    desk.window_gone(dialog)


def start_long(app, desk, window, rendered, long, output, replacing=False):
    """Converts the slow source into output; answers the stand-in's pids once it runs."""
    desk.click(window, rendered["dropZone"])
    desk.answer_file_dialog("Open File", long.slow, save=False)
    chosen = app.wait_event(lambda e: e.get("event") == "file" and e.get("name") == "slow.md",
                            "the page to show slow.md")
    desk.click(window, chosen["convertButton"])
    if replacing:
        answer_save_replacing(desk, output)
    else:
        desk.answer_file_dialog("Save File", output, save=True)
    app.wait_event(lambda e: e.get("event") == "status" and e["text"] == "转换中...",
                   "the long conversion to start")
    return long.converter_pids()


def answer_question(desk, stop, artifacts=None):
    """The close question: optionally photographed, then answered by keyboard."""
    box = desk.find_message_box("closing during a conversion")
    time.sleep(0.5)
    if artifacts:
        desk.screenshot(os.path.join(artifacts, "close-question.png"))
    desk.xdotool("windowfocus", "--sync", box)
    time.sleep(0.3)
    # The keep-converting button has the focus; the stop button is the next one.
    if stop:
        desk.xdotool("key", "Tab")
        time.sleep(0.2)
    desk.xdotool("key", "Return")
    return box


def check_page_replaced_and_question_follows(binary, desk, long, artifacts, apps):
    """No navigation menu in the window, only copy over selected text; a conversion survives its
    page being replaced; an open action that fails says so; the close question closes itself and
    the window when the conversion ends while it is open."""
    app = App(binary, long.env, os.path.join(artifacts, "app-new-user.log"))
    apps.append(app)
    rendered = app.wait_event(lambda e: e.get("event") == "rendered", "the page to render")
    window = window_of(desk)

    # A right-click on the page shows nothing; over selected text only "复制".
    x, y = 300, 128  # the heading
    desk.xdotool("mousemove", "--window", window, str(x), str(y))
    desk.xdotool("click", "3")
    time.sleep(0.5)
    desk.xdotool("key", "Escape")
    desk.xdotool("click", "--repeat", "3", "1")
    desk.xdotool("click", "3")
    menu = app.wait_event(lambda e: e.get("event") == "context-menu", "a menu over the selected heading")
    if menu["items"] != ["复制"]:
        fail(f"the menu over selected text offers {menu['items']!r}")
    time.sleep(0.5)
    desk.screenshot(os.path.join(artifacts, "copy-menu.png"))
    desk.xdotool("key", "Escape")
    print("right-click: no menu over the page, only 复制 over selected text")

    # The page's process is replaced during a conversion: the new page shows it and gets its answer.
    output = os.path.join(long.out, "survives.docx")
    pids = start_long(app, desk, window, rendered, long, output)
    kill_web_process(app)
    app.wait_event(lambda e: e.get("event") == "page-died", "the killed page to be seen")
    app.wait_event(lambda e: e.get("event") == "rendered", "the page to load again")
    app.wait_event(lambda e: e.get("event") == "status" and e["text"] == "转换中...", "the new page's status line")
    running = app.wait_event(lambda e: e.get("event") == "long" and e.get("stop") and
                             (e.get("elapsed") or "").startswith("已用时"), "the running conversion on the new page")
    desk.screenshot(os.path.join(artifacts, "page-replaced-converting.png"))
    os.kill(pids[1], signal.SIGKILL)  # the stand-in's wait ends: it succeeds
    app.wait_event(lambda e: e.get("event") == "status" and e["text"] == SUCCESS + output,
                   "the answer on the new page")
    actions = app.wait_event(lambda e: e.get("event") == "long" and e.get("openFile") and e.get("openFolder"),
                             "the open actions on the new page")
    print(f"page process replaced during a conversion: the new page showed it ({running['elapsed']}) "
          "and got its answer")

    # Opening fails (the test build's opener cannot write its log): a Chinese line under the actions.
    kept = long.open_log + ".kept"
    if os.path.exists(long.open_log):
        os.rename(long.open_log, kept)
    os.makedirs(long.open_log)
    try:
        desk.click(window, actions["openFile"])
        note = app.wait_event(lambda e: e.get("event") == "open-note" and e.get("text"), "the open action's failure line")
        if not note["text"].startswith("无法打开文件："):
            fail(f"the failure line reads {note['text']!r}")
        print("open action failed:", note["text"])
    finally:
        os.rmdir(long.open_log)
        if os.path.exists(kept):
            os.rename(kept, long.open_log)

    # The close question is open when the conversion ends: it closes itself, and the window with it.
    # Another document first, so that picking the slow one again shows as a change.
    quick_out = os.path.join(long.out, "quick-again.docx")
    choose_and_convert(app, desk, window, rendered, long.quick, quick_out)
    app.wait_event(lambda e: e.get("event") == "status" and e["text"] == SUCCESS + quick_out,
                   "the quick conversion's success")
    pids = start_long(app, desk, window, rendered, long, os.path.join(long.out, "ends-while-asked.docx"))
    desk.request_close(window)
    box = desk.find_message_box("closing during a conversion")
    time.sleep(0.5)
    desk.screenshot(os.path.join(artifacts, "close-question-tidy.png"))
    width, height = desk.geometry(box)
    # Room around its text and buttons: the bare dialog measured 265x81.
    if width < 280 or height < 100:
        fail(f"the close question measures {width}x{height}")
    os.kill(pids[1], signal.SIGKILL)
    ended = time.monotonic()
    app.expect_clean_exit("the conversion ended while the close question was open")
    print(f"close question ({width}x{height}): closed itself and the window "
          f"{time.monotonic() - ended:.2f} s after the conversion ended")
    # What these conversions wrote goes, so that the later checks see their own outputs only.
    for name in ("survives.docx", "quick-again.docx", "ends-while-asked.docx"):
        if os.path.exists(os.path.join(long.out, name)):
            os.remove(os.path.join(long.out, name))


def check_long_work(binary, desk, env, artifacts, work):
    """A stand-in converter that sleeps and leaves a grandchild: stale scratch folders at
    start, the stop button, the open actions, the close question with both answers, SIGTERM."""
    long = LongWork(work, env)
    stale = long.plant_scratch_folders()
    apps = []
    try:
        app = App(binary, long.env, os.path.join(artifacts, "app-long.log"))
        apps.append(app)
        rendered = app.wait_event(lambda e: e.get("event") == "rendered", "the page to render")
        if os.path.exists(os.path.join(long.tmp, stale)):
            fail("the scratch folder of a killed run is still there")
        kept = sorted(os.listdir(long.tmp))
        if kept != sorted(long.foreign):
            fail(f"at start the temporary folder holds {kept}, expected {sorted(long.foreign)}")
        print("at start: the scratch folder of a killed run removed; a live one and look-alikes kept")
        window = window_of(desk)

        # Stop: over an earlier file, which stays as it was.
        output = os.path.join(long.out, "report.docx")
        with open(output, "wb") as f:
            f.write(b"the earlier report")
        pids = start_long(app, desk, window, rendered, long, output, replacing=True)
        running = app.wait_event(lambda e: e.get("event") == "long" and e.get("stop") and
                                 (e.get("elapsed") or "").startswith("已用时 0:0") and
                                 e["elapsed"] != "已用时 0:00",
                                 "the running time to count")
        if not re.fullmatch(r"已用时 \d+:\d\d", running["elapsed"]):
            fail(f"running time {running['elapsed']!r}")
        desk.screenshot(os.path.join(artifacts, "converting.png"))
        desk.click(window, running["stop"])
        clicked = time.monotonic()
        app.wait_event(lambda e: e.get("event") == "status" and e["text"] == STOPPED,
                       "the stopped conversion's status line")
        print(f"stopped: the page showed {STOPPED!r} within {time.monotonic() - clicked:.2f} s of the click")
        gone = app.wait_event(lambda e: e.get("event") == "long" and e.get("elapsed") is None and
                              e.get("stop") is None, "the stop button and running time to go")
        if gone.get("openFile") or gone.get("openFolder"):
            fail("a stopped conversion offers the open actions")
        long.expect_nothing_left(pids, "after the stop")
        long.expect_output_folder(["report.docx"], "after the stop")
        with open(output, "rb") as f:
            if f.read() != b"the earlier report":
                fail("the stop changed the earlier file at the output path")
        print("after the stop: converter and grandchild gone, no scratch folder, no partial output, "
              "the earlier file intact")

        # A success offers the open actions; they act on its output only.
        quick_out = os.path.join(long.out, "quick.docx")
        choose_and_convert(app, desk, window, rendered, long.quick, quick_out)
        app.wait_event(lambda e: e.get("event") == "status" and e["text"] == SUCCESS + quick_out,
                       "the quick conversion's success")
        actions = app.wait_event(lambda e: e.get("event") == "long" and e.get("openFile") and
                                 e.get("openFolder"), "the open actions")
        desk.screenshot(os.path.join(artifacts, "open-actions.png"))
        desk.click(window, actions["openFile"])
        desk.click(window, actions["openFolder"])
        deadline = time.monotonic() + 10
        lines = []
        while len(lines) < 2 and time.monotonic() < deadline:
            time.sleep(0.2)
            if os.path.exists(long.open_log):
                with open(long.open_log, encoding="utf-8") as f:
                    lines = f.read().splitlines()
        if lines != ["open_file " + quick_out, "show_in_folder " + quick_out]:
            fail(f"the open actions asked for {lines!r}")
        print("open actions: the file and its folder, for the last output only")

        # Closing during a conversion asks; keeping on changes nothing.
        pids = start_long(app, desk, window, rendered, long, os.path.join(long.out, "second.docx"))
        app.wait_event(lambda e: e.get("event") == "long" and e.get("openFile") is None and
                       e.get("stop"), "the open actions to go when a conversion starts")
        desk.request_close(window)
        box = answer_question(desk, stop=False, artifacts=artifacts)
        desk.window_gone(box)
        time.sleep(1)
        if app.proc.poll() is not None or not all(alive(p) for p in pids):
            fail("keeping on after the close question stopped the program or the conversion")
        changed = [e for e in app.drain(1) if e.get("event") == "status"]
        if changed:
            fail(f"keeping on changed the status line: {changed!r}")
        print("close question, keep converting: window and conversion go on")

        # Stop and close: the program ends, leaving nothing.
        desk.request_close(window)
        answer_question(desk, stop=True)
        answered = time.monotonic()
        app.expect_clean_exit("stop and close")
        print(f"close question, stop and close: ended {time.monotonic() - answered:.2f} s after the answer")
        long.expect_nothing_left(pids, "after stop and close")
        long.expect_output_folder(["report.docx", "quick.docx"], "after stop and close")

        check_page_replaced_and_question_follows(binary, desk, long, artifacts, apps)

        # SIGTERM, SIGINT or SIGHUP during a conversion: stopped, cleaned up, ended.
        for number, sig in enumerate((signal.SIGTERM, signal.SIGINT, signal.SIGHUP)):
            name = signal.Signals(sig).name
            app = App(binary, long.env, os.path.join(artifacts, f"app-{name}.log"))
            apps.append(app)
            rendered = app.wait_event(lambda e: e.get("event") == "rendered", "the page to render")
            pids = start_long(app, desk, window_of(desk), rendered, long,
                              os.path.join(long.out, f"signalled-{number}.docx"))
            app.proc.send_signal(sig)
            sent = time.monotonic()
            app.expect_clean_exit(name)
            print(f"{name} during a conversion: ended {time.monotonic() - sent:.2f} s after the signal")
            long.expect_nothing_left(pids, "after " + name)
            long.expect_output_folder(["report.docx", "quick.docx"], "after " + name)
        print("after each signal: converter and grandchild gone, no scratch folder, no partial output")

        # A page process that hangs does not hold the program after SIGTERM.
        app = App(binary, long.env, os.path.join(artifacts, "app-hung-page.log"))
        apps.append(app)
        app.wait_event(lambda e: e.get("event") == "rendered", "the page to render")
        page = web_process(app)
        os.kill(page, signal.SIGSTOP)
        try:
            app.proc.send_signal(signal.SIGTERM)
            app.expect_clean_exit("SIGTERM with the page process hung")
        finally:
            os.kill(page, signal.SIGKILL)
        print("SIGTERM with the page process hung: ended")
    finally:
        for each in apps:
            each.stop()


def choose_and_convert(app, desk, window, rendered, source, output):
    """Click the drop zone, pick source, keep the proposed target, convert into output."""
    desk.click(window, rendered["dropZone"])
    desk.answer_file_dialog("Open File", source, save=False)
    name = os.path.basename(source)
    chosen = app.wait_event(lambda e: e.get("event") == "file" and e.get("name") == name,
                            f"the page to show {name}")
    desk.click(window, chosen["convertButton"])
    desk.answer_file_dialog("Save File", output, save=True)
    return chosen


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--drag-source", required=True)
    parser.add_argument("--artifacts", required=True)
    # While working on the long-work part alone.
    parser.add_argument("--long-work-only", action="store_true")
    args = parser.parse_args()

    for tool in ("Xvfb", "xdotool", "pandoc", "import"):
        if shutil.which(tool) is None:
            fail(f"{tool} is not installed (scripts/install-deps.sh shell-test)")
    os.makedirs(args.artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="corvessa-e2e-")
    xvfb, display = start_xvfb()
    desk = Desktop(display)
    home = os.path.join(work, "home")
    os.makedirs(home)
    env = dict(os.environ, DISPLAY=display, HOME=home, CORVESSA_TEST_PROBE="1",
               LANG="C.UTF-8", LC_ALL="C.UTF-8", NO_AT_BRIDGE="1",
               GSETTINGS_BACKEND="memory",
               XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local/share"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_STATE_HOME=os.path.join(home, ".local/state"))
    env.pop("WAYLAND_DISPLAY", None)
    apps = []
    try:
        if args.long_work_only:
            check_long_work(args.app, desk, env, args.artifacts, work)
            return
        source = os.path.join(work, "notes.md")
        with open(source, "w", encoding="utf-8") as f:
            f.write("# Hello Corvessa\n\nA paragraph with *emphasis* and 中文.\n")
        # A deep folder with long names: the success line must wrap inside its card.
        output = os.path.join(work, "out", "quarterly_reports_for_the_regional_sales_department",
                              "final_versions_approved_by_the_board_of_directors",
                              "summary_of_all_customer_feedback_collected_this_year.docx")
        os.makedirs(os.path.dirname(output))

        app = App(args.app, dict(env, CORVESSA_TEST_EVAL=LAYOUT_SCRIPT),
                  os.path.join(args.artifacts, "app-1.log"))
        apps.append(app)
        rendered = app.wait_event(lambda e: e.get("event") == "rendered", "the page to render")
        window = desk.find_window("^" + TITLE + "$")
        title = desk.xdotool("getwindowname", window)
        if title != TITLE:
            fail(f"window title {title!r}")
        size = desk.geometry(window)
        if size != (600, 834):
            fail(f"window inner size {size}, expected (600, 834)")
        # xprop shows only the property's first bytes unless told more.
        icon = subprocess.run(["xprop", "-len", "4000000", "-id", window, "_NET_WM_ICON"],
                              env=desk.env, capture_output=True, text=True).stdout
        icon_sizes = re.findall(r"Icon \((\d+) x (\d+)\)", icon)
        if sorted(int(w) for w, h in icon_sizes if w == h) != [16, 32, 48, 256] or \
                len(icon_sizes) != 4:
            fail(f"window icons {icon_sizes}, expected 16, 32, 48 and 256 square")
        print(f"window {window}: {title!r} {size[0]}x{size[1]}, icons 16, 32, 48, 256")

        # 1. A Markdown file to Word.
        chosen = choose_and_convert(app, desk, window, rendered, source, output)
        if chosen.get("target") != "docx":
            fail(f"proposed target {chosen.get('target')!r}, expected docx")
        done = app.wait_event(lambda e: e.get("event") == "status" and e["text"].startswith(("✅", "❌")),
                              "the conversion's outcome", timeout=120)
        if done["text"] != SUCCESS + output:
            fail(f"status line {done['text']!r}")
        check_docx(output, "Hello Corvessa")
        print("status:", done["text"])
        card = check_layout(app, done["text"], None)
        if card[3] < 3 * 23:
            fail(f"the {len(output)}-character path should wrap over several lines, the card is {card[3]} px high")
        print(f"long output path ({len(output)} characters) wraps inside the window")
        check_pixel(desk, window, card, "d1fae5", "the success card", timeout=10)
        time.sleep(0.5)  # one more frame painted
        # The web view's native menulist ignores the page's background; the
        # target list must still be drawn white as styled.
        check_pixel(desk, window, done["targetList"], "ffffff", "the target list's background")
        desk.screenshot(os.path.join(args.artifacts, "success.png"))
        print("screenshot:", os.path.join(args.artifacts, "success.png"))

        # 2. A conversion refused: a PDF the reader finds damaged.
        fake_pdf = os.path.join(work, "scan.pdf")
        with open(fake_pdf, "wb") as f:
            f.write(b"%PDF-1.4\n% not really\n")
        refused = os.path.join(work, "out", "scan.md")
        choose_and_convert(app, desk, window, rendered, fake_pdf, refused)
        done = app.wait_event(
            lambda e: e.get("event") == "status" and e["text"].startswith(("✅", "❌")) and
            not e["text"].startswith(SUCCESS), "the refused conversion's outcome", timeout=120)
        if not done["text"].startswith(FAILURE):
            fail(f"status line {done['text']!r}, expected {FAILURE!r}...")
        print("status:", done["text"].strip())
        if done["text"].strip() != "❌ 转换失败: 无法读取这个 PDF（文件已损坏或不是 PDF）":
            fail(f"status line {done['text']!r}, expected the reader's refusal")
        card = check_layout(app, done["text"], None)
        print("no hint under the reader's own refusal")
        check_pixel(desk, window, card, "fee2e2", "the failure card", timeout=10)
        desk.screenshot(os.path.join(args.artifacts, "failure.png"))
        check_keyboard(app, desk, window)

        # 3. Closing the idle window ends the program.
        desk.request_close(window)
        app.expect_clean_exit("its window was closed")
        print("closed: exit status 0")

        # 3b. Logical pixels: at scale 2 the inner area is 1200 x 1668 physical pixels.
        scaled = App(args.app, dict(env, GDK_SCALE="2"), os.path.join(args.artifacts, "app-scaled.log"))
        apps.append(scaled)
        scaled.wait_event(lambda e: e.get("event") == "rendered", "the scaled page to render")
        scaled_window = desk.find_window("^" + TITLE + "$")
        if desk.geometry(scaled_window) != (1200, 1668):
            fail(f"at scale 2 the window measures {desk.geometry(scaled_window)}")
        print("scale 2: 1200x1668 physical pixels")
        # A second start is a second, independent window.
        second = App(args.app, env, os.path.join(args.artifacts, "app-second.log"))
        apps.append(second)
        second.wait_event(lambda e: e.get("event") == "rendered", "the second window's page")
        windows = desk.xdotool("search", "--onlyvisible", "--name", "^" + TITLE + "$").split()
        if len(windows) != 2:
            fail(f"two starts show {len(windows)} windows")
        other = [w for w in windows if w != scaled_window][0]
        for width, height in ((320, 400), (1280, 1024)):  # no minimum or maximum size
            desk.xdotool("windowsize", other, str(width), str(height))
            time.sleep(0.5)
            if desk.geometry(other) != (width, height):
                fail(f"resized to {width}x{height}, the window measures {desk.geometry(other)}")
        print("resizable below 600x834 and up to the screen")
        for each, proc in ((scaled_window, scaled), ([w for w in windows if w != scaled_window][0], second)):
            desk.request_close(each)
            if proc.proc.wait(30) != 0:
                fail("a window did not close cleanly")
        print("two starts: two independent windows, each closed on its own")

        # 4. Closing during a conversion asks first; keeping on lets it finish in the window.
        big = os.path.join(work, "big.md")
        with open(big, "w", encoding="utf-8") as f:
            for i in range(6000):
                f.write(f"## Section {i}\n\nSome *text* with a [link](https://example.org/{i}).\n\n")
        big_out = os.path.join(work, "out", "big.docx")
        app = App(args.app, env, os.path.join(args.artifacts, "app-2.log"))
        apps.append(app)
        rendered = app.wait_event(lambda e: e.get("event") == "rendered", "the page to render")
        window = desk.find_window("^" + TITLE + "$")
        choose_and_convert(app, desk, window, rendered, big, big_out)
        app.wait_event(lambda e: e.get("event") == "status" and e["text"] == "转换中...",
                       "the conversion to start")
        desk.request_close(window)
        asked = None
        deadline = time.monotonic() + 10
        while asked is None and app.proc.poll() is None and time.monotonic() < deadline:
            found = desk.xdotool("search", "--onlyvisible", "--name", "^" + TITLE + "$", check=False)
            asked = next((w for w in found.split() if desk.geometry(w) != (600, 834)), None)
            time.sleep(0.2)
        if asked is not None:
            answer_question(desk, stop=False)
            app.wait_event(lambda e: e.get("event") == "status" and e["text"] == SUCCESS + big_out,
                           "the conversion's outcome after keeping on", timeout=240)
            if app.proc.poll() is not None:
                fail("the program ended although the answer was to keep converting")
            check_docx(big_out, "Section 5999", read_back=False)
            desk.request_close(window)
            print("closed during a real conversion: asked, kept on, the output complete")
        else:
            print("note: the large conversion finished within 0.5 s; the question was not needed")
        app.expect_clean_exit("its window was closed after the conversion")

        # 5. The bridge itself, alert() and the origin lock.
        check_bridge(args.app, desk, env, args.artifacts, args.drag_source, source)
        # 6. A page process that keeps crashing.
        check_crash_reloads(args.app, desk, env, args.artifacts)
        # 7. Long work: stop, the open actions, the close question, SIGTERM, stale scratch folders.
        check_long_work(args.app, desk, env, args.artifacts, work)
    finally:
        for app in apps:
            app.stop()
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("end to end: ok")


if __name__ == "__main__":
    main()
