#!/usr/bin/env python3
"""Start-up time and idle memory of the window against WebKitGTK's MiniBrowser.

Both show the same built page in their own Xvfb display, with a fresh profile
(HOME and XDG folders) for every run, runs interleaved after one warm-up each.

"Page shown" is the same observable moment for both: the request for
/icon.webp, which the page's script makes when it has built the view into the
document. For corvessa it is read from the test-only probe
(CORVESSA_TEST_PROBE=1: the custom scheme handler reports each file it serves);
for MiniBrowser from the local HTTP server that serves it the page. corvessa's
probe also reports the first animation frame after the view was built
("rendered"), printed for reference; MiniBrowser has no equivalent.

Idle memory: the resident set (VmRSS) summed over the program's whole process
tree (UI, web and network processes), 3 s after the page was shown; the
proportional set size (Pss, shared pages split between their users) beside it.
Then corvessa converts one small Markdown file to Word with the real Pandoc,
called through the bridge from the page, and its memory is taken again 3 s
after the page had the answer (the converter has ended by then).
"""

import argparse
import glob
import http.server
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import threading
import time

IDLE_SECONDS = 3


def start_xvfb():
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    return proc, ":" + number.decode().strip()


def find_minibrowser():
    for candidate in sorted(glob.glob("/usr/lib/*/webkit2gtk-4.1/MiniBrowser")):
        if os.access(candidate, os.X_OK):
            return candidate
    try:
        listing = subprocess.run(["dpkg", "-L", "libwebkit2gtk-4.1-0"], capture_output=True,
                                 text=True).stdout.split()
    except FileNotFoundError:
        listing = []
    for path in listing:
        if path.endswith("/MiniBrowser") and os.access(path, os.X_OK):
            return path
    return None


def tree_memory_kib(pid):
    """(VmRSS, Pss) summed over pid and all its descendants."""
    children = {}
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(stat.split("/")[2]))
        except (OSError, IndexError, ValueError):
            continue
    rss = pss = 0
    todo = [pid]
    while todo:
        current = todo.pop()
        todo.extend(children.get(current, []))
        try:
            with open(f"/proc/{current}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss += int(line.split()[1])
            with open(f"/proc/{current}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            continue
    return rss, pss


def fresh_env(display, extra=None):
    home = tempfile.mkdtemp(prefix="corvessa-bench-home-")
    env = dict(os.environ, DISPLAY=display, HOME=home, NO_AT_BRIDGE="1",
               GSETTINGS_BACKEND="memory",
               XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local/share"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_STATE_HOME=os.path.join(home, ".local/state"))
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("CORVESSA_TEST_PROBE", None)
    env.update(extra or {})
    return env, home


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# Run in the page once it has loaded (test-only CORVESSA_TEST_EVAL): one
# conversion through the bridge, started after the idle figure was taken.
CONVERT_SCRIPT = """
setTimeout(() => {
  const post = (o) => window.webkit.messageHandlers.corvessaProbe.postMessage(JSON.stringify(o));
  window.corvessa.invoke("convert_file", %s).then(
    (r) => post({ event: "converted", success: r.success, message: r.message }),
    (e) => post({ event: "converted", success: false, message: String(e) }));
}, %d);
"""


def run_corvessa(app, display, convert):
    env, home = fresh_env(display, {"CORVESSA_TEST_PROBE": "1"})
    request = None
    if convert:
        source = os.path.join(home, "notes.md")
        with open(source, "w", encoding="utf-8") as f:
            f.write("# Notes\n\n" + "A paragraph with *emphasis* and 中文.\n\n" * 50)
        request = {"input": source, "output": os.path.join(home, "notes.docx"),
                   "from": "md", "to": "docx"}
        env["CORVESSA_TEST_EVAL"] = CONVERT_SCRIPT % (json.dumps(request),
                                                      (IDLE_SECONDS + 2) * 1000)
    start = time.monotonic_ns()
    proc = subprocess.Popen([app], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)
    seen = {}
    events = {name: threading.Event() for name in ("shown", "rendered", "converted")}

    def read():
        for line in proc.stdout:
            parts = line.split(" ", 2)
            if len(parts) != 3 or parts[0] != "probe":
                continue
            if '"path":"/icon.webp"' in parts[2]:
                name = "shown"
            elif '"event":"rendered"' in parts[2]:
                name = "rendered"
            elif '"event":"converted"' in parts[2]:
                name = "converted"
            else:
                continue
            if name not in seen:
                seen[name] = (int(parts[1]), json.loads(parts[2]))
                events[name].set()

    # Keeps reading to the end, so the program never blocks on a full pipe.
    threading.Thread(target=read, daemon=True).start()
    try:
        if not events["shown"].wait(60):
            raise RuntimeError("corvessa never showed its page")
        events["rendered"].wait(10)
        time.sleep(IDLE_SECONDS)
        idle = tree_memory_kib(proc.pid)
        converted = None
        if convert:
            if not events["converted"].wait(120):
                raise RuntimeError("the conversion never answered")
            outcome = seen["converted"][1]
            if not outcome.get("success"):
                raise RuntimeError(f"the conversion failed: {outcome.get('message')}")
            time.sleep(IDLE_SECONDS)
            converted = tree_memory_kib(proc.pid)
    finally:
        stop(proc)
        shutil.rmtree(home, ignore_errors=True)
    shown = seen["shown"][0]
    rendered = seen["rendered"][0] if "rendered" in seen else None
    return ((shown - start) / 1e6, (rendered - start) / 1e6 if rendered else None, idle,
            converted)


class PageServer:
    """Serves the page build on localhost and notes when /icon.webp is asked for."""

    def __init__(self, folder):
        self.icon_requested = threading.Event()
        self.icon_time = None
        outer = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=folder, **kwargs)

            def do_GET(self):
                if self.path.startswith("/icon.webp") and not outer.icon_requested.is_set():
                    outer.icon_time = time.monotonic_ns()
                    outer.icon_requested.set()
                super().do_GET()

            def log_message(self, *args):
                pass

        Handler.extensions_map = dict(http.server.SimpleHTTPRequestHandler.extensions_map,
                                      **{".js": "text/javascript", ".webp": "image/webp",
                                         ".svg": "image/svg+xml"})
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/index.html"

    def reset(self):
        self.icon_requested.clear()
        self.icon_time = None


def run_minibrowser(minibrowser, display, server):
    env, home = fresh_env(display)
    server.reset()
    start = time.monotonic_ns()
    proc = subprocess.Popen([minibrowser, server.url], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        if not server.icon_requested.wait(60):
            raise RuntimeError("MiniBrowser never showed the page")
        shown = server.icon_time
        time.sleep(IDLE_SECONDS)
        rss = tree_memory_kib(proc.pid)
    finally:
        stop(proc)
        shutil.rmtree(home, ignore_errors=True)
    return (shown - start) / 1e6, rss


def stripped_size(binary):
    with tempfile.TemporaryDirectory() as folder:
        target = os.path.join(folder, "stripped")
        subprocess.run(["strip", "--strip-all", "-o", target, binary], check=True)
        return os.path.getsize(target)


def mib(kib_or_bytes, unit_kib=True):
    return kib_or_bytes / 1024 if unit_kib else kib_or_bytes / (1024 * 1024)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--shipped", help="the shipped program, whose size is reported (default: --app)")
    parser.add_argument("--page", required=True)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()

    minibrowser = find_minibrowser()
    convert = shutil.which("pandoc") is not None
    xvfb, display = start_xvfb()
    server = PageServer(args.page)
    ours_shown, ours_rendered, ours_rss, ours_converted = [], [], [], []
    mb_shown, mb_rss = [], []
    try:
        run_corvessa(args.app, display, convert)  # warm-up: libraries into the page cache
        if minibrowser:
            run_minibrowser(minibrowser, display, server)
        for _ in range(args.runs):
            shown, rendered, rss, converted = run_corvessa(args.app, display, convert)
            ours_shown.append(shown)
            if converted is not None:
                ours_converted.append(converted)
            if rendered is not None:
                ours_rendered.append(rendered)
            ours_rss.append(rss)
            if minibrowser:
                shown, rss = run_minibrowser(minibrowser, display, server)
                mb_shown.append(shown)
                mb_rss.append(rss)
    finally:
        server.server.shutdown()
        stop(xvfb)

    def med(values):
        return statistics.median(values) if values else None

    print(f"Shell start-up: median of {args.runs} runs each, Xvfb, fresh profile per run")
    print(f"  corvessa:    {args.app}")
    print(f"  MiniBrowser: {minibrowser or 'not found (libwebkit2gtk-4.1-0 ships it)'}, page over http")
    print()
    print(f"  {'':34}{'corvessa':>12}{'MiniBrowser':>14}{'ratio':>9}")
    o, m = med(ours_shown), med(mb_shown)
    ratio = f"{o / m:.2f}x" if m else "-"
    print(f"  {'launch -> page shown (ms)':34}{o:12.0f}{(m or 0):14.0f}{ratio:>9}   target <= 1.1x")
    r = med(ours_rendered)
    if r is not None:
        print(f"  {'launch -> first frame of view (ms)':34}{r:12.0f}{'-':>14}")
    for index, name, target in ((0, "RSS", 0.8), (1, "PSS", 0.7)):
        o, m = med([v[index] for v in ours_rss]), med([v[index] for v in mb_rss])
        ratio = f"{o / m:.2f}x" if m else "-"
        print(f"  {'idle memory, ' + name + ' of tree (MiB)':34}{mib(o):12.1f}{mib(m or 0):14.1f}"
              f"{ratio:>9}   target <= {target}x")
        if ours_converted:
            c = med([v[index] for v in ours_converted])
            ratio = f"{c / m:.2f}x" if m else "-"
            print(f"  {'  after one conversion (MiB)':34}{mib(c):12.1f}{'-':>14}{ratio:>9}"
                  f"   idle + {mib(c - o):.1f} MiB")
    if not convert:
        print("  (pandoc not found: no conversion measured)")
    print(f"  runs (ms): corvessa {[round(v) for v in ours_shown]}, MiniBrowser {[round(v) for v in mb_shown]}")
    size = os.path.getsize(args.shipped or args.app)
    small = stripped_size(args.shipped or args.app)
    page = sum(os.path.getsize(p) for p in glob.glob(os.path.join(args.page, "**"), recursive=True)
               if os.path.isfile(p))
    print()
    print(f"  executable with the embedded page: {small / 1048576:.2f} MiB stripped "
          f"({small} bytes; {size} bytes as built), page build {page} bytes before brotli;"
          f" target < 2 MiB")


if __name__ == "__main__":
    main()
