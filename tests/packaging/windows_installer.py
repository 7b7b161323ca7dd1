#!/usr/bin/env python3
"""The Windows installer and portable zip under Wine, in a fresh prefix.

Silent install (/S) puts the program folder, the Start-menu shortcut and the
uninstall entry in place and nothing else; the installed corvessa.exe starts
and, Wine having no WebView2 runtime, shows its "Error" dialog and exits with
101; silent uninstall takes the files, the shortcut and the entry away again.
Usage: windows_installer.py DIST_FOLDER [--prefix WINE_PREFIX]
"""

import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
from e2e import start_xvfb  # noqa: E402  (the end-to-end test's own display)

VERSION = "1.0.0"
PRODUCT = "Corvessa 万能文档转换"
PUBLISHER = "Corvessa"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\app.corvessa.converter"

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message, file=sys.stderr)
    return condition


def fatal(message):
    print("FAIL: " + message, file=sys.stderr)
    raise SystemExit(1)


class Wine:
    def __init__(self, prefix, display=None):
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEARCH="win64", WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", LC_ALL="C.UTF-8")
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.pop("DISPLAY", None)
        self.prefix = prefix

    def run(self, *args, timeout=300, check_status=True, wait_all=False):
        """wine waits for the program itself; wait_all also waits for every process it
        started (the uninstaller runs from a copy of itself)."""
        result = subprocess.run(["wine", *args], env=self.env, capture_output=True, timeout=timeout)
        if wait_all:
            self.wait()
        if check_status and result.returncode != 0:
            fatal(f"wine {' '.join(args)} exited {result.returncode}: {result.stderr.decode(errors='replace')}")
        return result

    def wait(self):
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=300)

    # Each extra wine start costs seconds: paths are mapped here, not by winepath.
    def unix_path(self, windows_path):
        drive, rest = windows_path.split(":\\", 1)
        if drive.upper() != "C":
            fatal(f"not on drive C: {windows_path}")
        return os.path.join(self.prefix, "drive_c", *rest.split("\\"))

    @staticmethod
    def windows_path(unix_path):
        return "Z:" + os.path.abspath(unix_path).replace("/", "\\")

    def expand(self, *variables):
        line = "|".join(f"%{v}%" for v in variables)
        out = self.run("cmd", "/c", "echo", line.replace("|", "^|")).stdout.decode().strip()
        values = out.split("|")
        check(len(values) == len(variables) and "%" not in out,
              f"{line} does not expand under Wine: {out!r}")
        return values

    def registry(self, key):
        """The values of one key as (type, value), or None when the key does not exist.
        Read through `reg export`, whose file is UTF-16 (the console would lose non-ASCII)."""
        with tempfile.TemporaryDirectory() as folder:
            exported = os.path.join(folder, "key.reg")
            if self.run("reg", "export", key, self.windows_path(exported), "/y",
                        check_status=False).returncode != 0:
                return None
            with open(exported, "rb") as f:
                text = f.read().decode("utf-16")
        values = {}
        for line in text.splitlines():
            m = re.match(r'^"((?:[^"\\]|\\.)*)"=(.*)$', line)
            if not m:
                continue
            name, raw = m.group(1), m.group(2)
            if raw.startswith("dword:"):
                values[name] = ("REG_DWORD", int(raw[6:], 16))
            elif raw.startswith('"') and raw.endswith('"'):
                values[name] = ("REG_SZ", re.sub(r"\\(.)", r"\1", raw[1:-1]))
            else:
                values[name] = ("other", raw)
        return values


def snapshot(folder):
    """Every file and link below folder (paths relative to it)."""
    found = set()
    for top, dirs, files in os.walk(folder):
        for name in files:
            found.add(os.path.relpath(os.path.join(top, name), folder))
    return found


def shell_link(path):
    """Target and icon of a .lnk file (MS-SHLLINK): the local base path from the
    link info, and the icon location string with its index."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 0x4C or data[:4] != b"\x4c\x00\x00\x00":
        fatal(f"{path} is not a shell link")
    flags, = struct.unpack_from("<I", data, 0x14)
    icon_index, = struct.unpack_from("<i", data, 0x38)
    pos = 0x4C
    if flags & 0x1:  # HasLinkTargetIDList
        size, = struct.unpack_from("<H", data, pos)
        pos += 2 + size
    target = None
    if flags & 0x2:  # HasLinkInfo
        info_size, header_size, info_flags, _, base_offset = struct.unpack_from("<IIIII", data, pos)
        if info_flags & 0x1:
            if header_size >= 0x24:
                unicode_offset, = struct.unpack_from("<I", data, pos + 0x1C)
                end = pos + unicode_offset
                raw = b""
                while data[end:end + 2] != b"\0\0":
                    raw += data[end:end + 2]
                    end += 2
                target = raw.decode("utf-16-le")
            else:
                end = data.index(b"\0", pos + base_offset)
                target = data[pos + base_offset:end].decode("mbcs" if os.name == "nt" else "latin-1")
        pos += info_size
    strings = {}
    unicode = bool(flags & 0x80)
    for bit, name in ((0x4, "name"), (0x8, "relative"), (0x10, "workdir"), (0x20, "args"), (0x40, "icon")):
        if flags & bit:
            count, = struct.unpack_from("<H", data, pos)
            pos += 2
            width = 2 if unicode else 1
            raw = data[pos:pos + count * width]
            # Some writers count the terminating NUL.
            strings[name] = raw.decode("utf-16-le" if unicode else "latin-1").rstrip("\0")
            pos += count * width
    return target, strings.get("icon"), icon_index, strings


def version_string(exe, key):
    """One string of the executable's version record (VS_VERSIONINFO String:
    key in UTF-16, NUL, padding to 32 bits, value in UTF-16, NUL)."""
    marker = (key + "\0").encode("utf-16-le")
    at = exe.find(marker)
    if at < 0:
        return None
    at += len(marker)
    at += (4 - at % 4) % 4
    end = at
    while exe[end:end + 2] != b"\0\0":
        end += 2
    return exe[at:end].decode("utf-16-le")


def xdotool(env, *args):
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True,
                          timeout=30).stdout.split()


def start_installed_program(wine, exe_windows_path, screenshot):
    """corvessa.exe as the shortcut starts it: the "Error" dialog, OK, exit 101."""
    xvfb, display = start_xvfb()
    env = dict(wine.env, DISPLAY=display)
    try:
        proc = subprocess.Popen(["wine", exe_windows_path], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        dialog = None
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline and proc.poll() is None:
            found = xdotool(env, "search", "--onlyvisible", "--name", "^Error$")
            if found:
                dialog = found[0]
                break
            time.sleep(0.5)
        if not check(dialog is not None, f"no window titled 'Error' (exit status {proc.poll()})"):
            proc.kill()
            proc.wait()
            return
        time.sleep(1)
        check(not xdotool(env, "search", "--onlyvisible", "--name", "^" + PRODUCT + "$"),
              "a main window appeared beside the Error dialog")
        if screenshot:
            subprocess.run(["import", "-window", "root", screenshot], env=env, timeout=30)
        xdotool(env, "windowfocus", "--sync", dialog)
        xdotool(env, "key", "Return")
        try:
            status = proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            status = None
        check(status == 101, f"corvessa.exe exited with {status}, expected 101 after the Error dialog")
        print(f"installed corvessa.exe: 'Error' dialog, OK, exit status {status}")
    finally:
        subprocess.run(["wineserver", "-k"], env=env, capture_output=True)
        xvfb.terminate()
        xvfb.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dist")
    parser.add_argument("--prefix", default=None, help="Wine prefix to create (removed first)")
    parser.add_argument("--screenshot", default=None, help="where to keep a picture of the Error dialog")
    opts = parser.parse_args()

    setup = os.path.abspath(os.path.join(opts.dist, f"Corvessa-{VERSION}-setup.exe"))
    portable = os.path.abspath(os.path.join(opts.dist, f"Corvessa-{VERSION}-portable.zip"))
    for path in (setup, portable):
        if not os.path.isfile(path):
            fatal(f"missing {path}")

    # The portable zip: one folder named for the program, corvessa.exe inside.
    with zipfile.ZipFile(portable) as z:
        members = {info.filename: z.read(info) for info in z.infolist() if not info.is_dir()}
    check(all(name.startswith("Corvessa/") and ".." not in name.split("/") for name in members),
          f"the zip is not one folder Corvessa/: {sorted(members)}")
    shipped = {name.split("/", 1)[1]: data for name, data in members.items()}
    check("corvessa.exe" in shipped, "the zip has no Corvessa/corvessa.exe")
    # The built-in engine's page in engine\ beside the program, its module compressed only.
    check("engine/engine.html" in shipped, "the zip has no Corvessa/engine/engine.html")
    modules = [n for n in shipped if re.fullmatch(r"engine/assets/pandoc-[A-Za-z0-9_-]+\.wasm\.br", n)]
    check(len(modules) == 1 and len(shipped[modules[0]]) > 5_000_000,
          f"the zip has not one compressed engine module: {modules}")
    check(not any(n.endswith(".wasm") for n in shipped), "the zip holds an uncompressed module")
    check(any(re.fullmatch(r"engine/assets/[A-Za-z0-9_-]+\.js", n) for n in shipped),
          "the zip has no engine scripts")
    outside = [n for n in shipped if "/" in n and not n.startswith("engine/")]
    check(not outside, f"the zip holds folders other than engine/: {outside}")
    exe = shipped.get("corvessa.exe", b"")
    if check(exe[:2] == b"MZ", "corvessa.exe is not a PE file"):
        pe, = struct.unpack_from("<I", exe, 0x3C)
        machine, = struct.unpack_from("<H", exe, pe + 4)
        subsystem, = struct.unpack_from("<H", exe, pe + 24 + 68)
        check(machine == 0x8664, f"corvessa.exe machine 0x{machine:x}, expected x86-64")
        check(subsystem == 2, f"corvessa.exe subsystem {subsystem}, expected 2 (GUI)")
        symbols, count = struct.unpack_from("<II", exe, pe + 12)
        check(symbols == 0 and count == 0, f"corvessa.exe is not stripped ({count} symbols)")
    # The licences: the program's own, and the notices of what it carries.
    license_text = shipped.get("LICENSE.txt", b"").decode("utf-8", "replace")
    check(license_text.startswith("MIT License"), "the zip has no LICENSE.txt with the MIT licence")
    notices = shipped.get("THIRD-PARTY-NOTICES.txt", b"").decode("utf-8", "replace")
    node_modules = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "page", "node_modules")
    with open(os.path.join(node_modules, "pandoc-wasm", "pandoc-version.txt")) as f:
        pandoc_version = f.read().strip()
    with open(os.path.join(node_modules, "pandoc-wasm", "package.json")) as f:
        wasm_version = json.load(f)["version"]
    for part in ("JSON for Modern C++", "Niels Lohmann", "Brotli Authors", "WebView2Loader.dll",
                 "Microsoft Corporation", f"Pandoc {pandoc_version} as WebAssembly", "GPL-2.0-or-later",
                 f"https://github.com/jgm/pandoc/tree/{pandoc_version}",
                 f"https://registry.npmjs.org/pandoc-wasm/-/pandoc-wasm-{wasm_version}.tgz",
                 "@bjorn3/browser_wasi_shim", "Apache License", "GNU GENERAL PUBLIC LICENSE"):
        check(part in notices, f"THIRD-PARTY-NOTICES.txt does not name {part!r}")
    # Apps shows the maker the program itself names.
    company = version_string(exe, "CompanyName")
    check(company == PUBLISHER, f"corvessa.exe names its maker {company!r}, the installer {PUBLISHER!r}")

    prefix = os.path.abspath(opts.prefix or tempfile.mkdtemp(prefix="corvessa-wine-"))
    if os.path.exists(prefix):
        subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=prefix), capture_output=True)
        shutil.rmtree(prefix)
    wine = Wine(prefix)
    start = time.monotonic()
    subprocess.run(["wineboot", "-i"], env=wine.env, capture_output=True, timeout=300, check=True)
    wine.wait()
    print(f"fresh Wine prefix in {time.monotonic() - start:.0f} s")

    local, appdata = wine.expand("LOCALAPPDATA", "APPDATA")
    install_windows = local + "\\Programs\\Corvessa"
    install = wine.unix_path(install_windows)
    shortcut = os.path.join(wine.unix_path(appdata), "Microsoft", "Windows", "Start Menu",
                            "Programs", PRODUCT + ".lnk")
    drive_c = os.path.join(prefix, "drive_c")
    before = snapshot(drive_c)
    check(wine.registry(UNINSTALL_KEY) is None, "the uninstall key exists before installing")

    # --- Silent install ---------------------------------------------------------
    start = time.monotonic()
    wine.run(setup, "/S", wait_all=True)
    print(f"silent install in {time.monotonic() - start:.1f} s")
    installed = {name.replace(os.sep, "/"): open(os.path.join(install, name), "rb").read()
                 for name in snapshot(install)} if os.path.isdir(install) else {}
    check(os.path.isdir(install), f"nothing installed in {install_windows}")
    check(set(installed) == set(shipped) | {"uninstall.exe"},
          f"installed files {sorted(installed)} are not the zip's {sorted(shipped)} and uninstall.exe")
    for name, data in shipped.items():
        check(installed.get(name) == data, f"installed {name} differs from the zip's")

    added = snapshot(drive_c) - before
    expected_added = {os.path.relpath(os.path.join(install, n), drive_c) for n in installed}
    expected_added.add(os.path.relpath(shortcut, drive_c))
    check(added == expected_added,
          "the installer wrote other files than the program folder and the shortcut: "
          f"extra {sorted(added - expected_added)}, missing {sorted(expected_added - added)}")

    if check(os.path.isfile(shortcut), f"no Start-menu shortcut {shortcut}"):
        target, icon, icon_index, strings = shell_link(shortcut)
        exe_path = install_windows + "\\corvessa.exe"
        check(target is not None and target.lower() == exe_path.lower(),
              f"the shortcut starts {target!r}, expected {exe_path!r}")
        check(icon is not None and icon.lower() == exe_path.lower() and icon_index == 0,
              f"the shortcut's icon is {icon!r},{icon_index}, expected the program's own icon {exe_path!r},0")

    values = wine.registry(UNINSTALL_KEY)
    if check(values is not None, f"no uninstall entry {UNINSTALL_KEY}"):
        def value(name):
            return values.get(name, (None, None))

        uninstaller = install_windows + "\\uninstall.exe"
        expected = {
            "DisplayName": ("REG_SZ", PRODUCT),
            "DisplayVersion": ("REG_SZ", VERSION),
            "Publisher": ("REG_SZ", PUBLISHER),
            "DisplayIcon": ("REG_SZ", install_windows + "\\corvessa.exe,0"),
            "InstallLocation": ("REG_SZ", install_windows),
            "UninstallString": ("REG_SZ", f'"{uninstaller}"'),
            "QuietUninstallString": ("REG_SZ", f'"{uninstaller}" /S'),
        }
        for name, want in expected.items():
            check(value(name) == want, f"{name} is {value(name)}, expected {want}")
        kind, size = value("EstimatedSize")
        total_kib = sum(len(d) for d in installed.values()) / 1024
        check(kind == "REG_DWORD" and size is not None and abs(size - total_kib) <= len(installed),
              f"EstimatedSize is {kind} {size}, the installed files take {total_kib:.0f} KiB")
        print(f"uninstall entry: {', '.join(sorted(values))}")

    # --- Installing again over it (an update) ------------------------------------
    # An earlier version's engine files, named by other hashes, must not stay behind.
    stale = os.path.join(install, "engine", "assets", "pandoc-0ld0ld00.wasm.br")
    with open(stale, "wb") as f:
        f.write(b"an earlier module")
    start = time.monotonic()
    wine.run(setup, "/S", wait_all=True)
    print(f"silent install over the installed program in {time.monotonic() - start:.1f} s")
    again = {name.replace(os.sep, "/") for name in snapshot(install)}
    check(again == set(installed), f"after installing again: extra {sorted(again - set(installed))}, "
          f"missing {sorted(set(installed) - again)}")

    # --- The installed program starts ------------------------------------------
    start_installed_program(wine, install_windows + "\\corvessa.exe", opts.screenshot)

    # What the web view leaves under the identifier (Wine has none to run, so
    # made here), and a file of the user's own that must stay.
    app_data = os.path.join(wine.unix_path(local), "app.corvessa.converter")
    web_cache = os.path.join(app_data, "EBWebView", "Default", "Cache")
    os.makedirs(web_cache)
    with open(os.path.join(web_cache, "data_0"), "wb") as f:
        f.write(b"\0" * 4096)
    users_file = os.path.join(app_data, "notes.txt")
    with open(users_file, "w") as f:
        f.write("mine")
    before |= {os.path.relpath(users_file, drive_c)}

    # --- Silent uninstall ---------------------------------------------------------
    start = time.monotonic()
    wine.run(install_windows + "\\uninstall.exe", "/S", wait_all=True)
    print(f"silent uninstall in {time.monotonic() - start:.1f} s")
    check(not os.path.exists(install), f"{install_windows} is still there: "
          f"{os.listdir(install) if os.path.isdir(install) else ''}")
    check(not os.path.exists(shortcut), "the Start-menu shortcut is still there")
    check(wine.registry(UNINSTALL_KEY) is None, "the uninstall entry is still there")
    check(not os.path.exists(os.path.join(app_data, "EBWebView")), "the web view's data is still there")
    check(os.path.isfile(users_file), "the uninstaller removed a file it did not install")
    left = {p for p in snapshot(drive_c) - before if "corvessa" in p.lower()}
    check(not left, f"left after uninstall: {sorted(left)}")

    subprocess.run(["wineserver", "-k"], env=wine.env, capture_output=True)
    if not opts.prefix:
        shutil.rmtree(prefix, ignore_errors=True)
    if failures:
        print(f"windows installer: {len(failures)} failure(s)", file=sys.stderr)
        raise SystemExit(1)
    print(f"ok: {os.path.basename(setup)} installs, starts and uninstalls; "
          f"{os.path.basename(portable)} holds the same {len(shipped)} file(s)")


if __name__ == "__main__":
    main()
