#!/usr/bin/env python3
"""The program's command line as a table, run as a user would from a shell
with no display: real Pandoc for the conversions, a stand-in slow converter
on PATH for Ctrl+C and SIGTERM during a long run."""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

USAGE_HEAD = "用法: corvessa convert INPUT OUTPUT [--from KEY] [--to KEY]\n"

# A converter that runs until it is stopped: it records itself and a
# grandchild, writes half an output where it was told to, and waits.
SLOW_CONVERTER = """#!/bin/sh
out=
while [ $# -gt 0 ]; do
  case "$1" in -o) out=$2; shift ;; esac
  shift
done
sleep 600 &
echo $! > "$CORVESSA_TEST_MARKS/grandchild.pid"
printf 'half an outp' > "$out"
echo $$ > "$CORVESSA_TEST_MARKS/converter.pid"
wait
"""

failures = []


def check(name, condition, detail=""):
    if condition:
        print(f"  ok: {name}")
    else:
        print(f"  FAIL: {name} {detail}")
        failures.append(name)


def clean_env(tmp, path=None):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["TMPDIR"] = os.path.join(tmp, "scratch")
    env["HOME"] = os.path.join(tmp, "home")
    env["LC_ALL"] = "C.UTF-8"
    if path is not None:
        env["PATH"] = path
    os.makedirs(env["TMPDIR"], exist_ok=True)
    os.makedirs(env["HOME"], exist_ok=True)
    return env


def run(app, args, cwd, env, timeout=120):
    proc = subprocess.run([app, *args], cwd=cwd, env=env, capture_output=True, timeout=timeout)
    return proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")


def is_docx(path):
    try:
        with zipfile.ZipFile(path) as z:
            return "word/document.xml" in z.namelist()
    except (OSError, zipfile.BadZipFile):
        return False


def usage_cases():
    """(arguments, the line that says what is wrong)."""
    return [
        (["convert"], "缺少参数: INPUT 和 OUTPUT"),
        (["convert", "notes.md"], "缺少参数: OUTPUT"),
        (["convert", "notes.md", "a.docx", "b.docx"], "多余的参数: b.docx"),
        (["convert", "notes.md", "a.docx", "--verbose"], "未知的选项: --verbose"),
        (["convert", "notes.md", "a.docx", "--lua-filter=x.lua"], "未知的选项: --lua-filter=x.lua"),
        (["convert", "notes.md", "a.docx", "--from"], "选项缺少值: --from"),
        (["convert", "notes.md", "a.docx", "--to", "docx", "--to", "odt"], "选项重复: --to"),
        (["convert", "notes.md", "a.doc"], "不支持的格式: md -> doc"),
        (["convert", "notes.md", "a.docx", "--from", "Markdown"], "不支持的格式: Markdown -> docx"),
        (["convert", "notes", "a.docx"], "无法从文件名得出源格式，请用 --from 指定: notes"),
        (["--frobnicate"], "未知的选项: --frobnicate"),
        (["open", "notes.md"], "未知的命令: open"),
    ]


def test_table(app, tmp):
    work = os.path.join(tmp, "work")
    os.makedirs(os.path.join(work, "out"))
    with open(os.path.join(work, "Notes.MD"), "w", encoding="utf-8") as f:
        f.write("# 标题\n\n一段*中文*文字。\n")
    env = clean_env(tmp)

    print("success: real Pandoc, relative paths, upper-case extension lowered")
    code, out, err = run(app, ["convert", "Notes.MD", "out/report.docx"], work, env)
    check("exit 0", code == 0, f"got {code}: {err!r}")
    check("success line on stdout", out == "✅ 转换成功: out/report.docx\n", repr(out))
    check("nothing on stderr", err == "", repr(err))
    check("the docx is written where the relative path says", is_docx(os.path.join(work, "out", "report.docx")))

    print("success: keys given as options override the extensions")
    code, out, err = run(app, ["convert", "--from", "markdown", "--to=html", "Notes.MD", "out/page.txt"], work, env)
    check("exit 0", code == 0, f"got {code}: {err!r}")
    with open(os.path.join(work, "out", "page.txt"), encoding="utf-8") as f:
        html = f.read()
    check("html written under the other name", "<h1" in html and "中文" in html, html[:200])

    print("converter failure: a source that is gone")
    code, out, err = run(app, ["convert", "gone.docx", "out/gone.html"], work, env)
    check("exit 1", code == 1, f"got {code}")
    check("the conversion's message on stderr", err.startswith("转换失败: ") and err.endswith("\n"), repr(err))
    check("then the window's hint line",
          err.endswith("\n提示: 找不到文件：源文件可能已被移动或删除，或保存位置的文件夹已不存在\n"), repr(err))
    check("nothing on stdout", out == "", repr(out))
    check("no output written", not os.path.exists(os.path.join(work, "out", "gone.html")))

    print("an output that is its own source is refused, however spelt")
    os.makedirs(os.path.join(work, "docs", "sub"))
    source = os.path.join(work, "docs", "x.md")
    original = "# 标题\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n- 一\n- 二\n"
    with open(source, "w", encoding="utf-8") as f:
        f.write(original)
    os.symlink(source, os.path.join(work, "link.md"))
    for given, written in (("docs/x.md", "docs/x.md"), ("docs/x.md", "./docs/x.md"),
                           ("docs/x.md", "docs/sub/../x.md"), ("link.md", "docs/x.md"),
                           ("docs/x.md", source)):
        code, out, err = run(app, ["convert", given, written], work, env)
        name = f"{given} -> {written}"
        check(f"{name}: exit 1", code == 1, f"got {code}: {err!r}")
        check(f"{name}: refused on stderr", err == "转换失败: 输出文件不能与源文件相同\n", repr(err))
        check(f"{name}: nothing on stdout", out == "", repr(out))
    with open(source, encoding="utf-8") as f:
        check("the source is intact", f.read() == original)
    check("nothing written beside it", sorted(os.listdir(os.path.join(work, "docs"))) == ["sub", "x.md"],
          str(os.listdir(os.path.join(work, "docs"))))

    print("usage errors")
    for args, problem in usage_cases():
        code, out, err = run(app, args, work, env)
        name = " ".join(args)
        check(f"{name}: exit 2", code == 2, f"got {code}")
        check(f"{name}: says what is wrong, then the usage",
              err == f"corvessa: {problem}\n" + USAGE_HEAD + "      corvessa --help | --version\n", repr(err))
        check(f"{name}: nothing on stdout", out == "", repr(out))

    print("--help and --version")
    for args in (["--help"], ["convert", "--help"]):
        code, out, err = run(app, args, work, env)
        check(f"{' '.join(args)}: exit 0 with the usage on stdout",
              code == 0 and out.startswith(USAGE_HEAD) and err == "", f"{code} {out!r} {err!r}")
    code, out, err = run(app, ["--version"], work, env)
    check("--version", code == 0 and out == "corvessa 1.0.0\n" and err == "", f"{code} {out!r} {err!r}")

    check("no scratch folder left by any run", os.listdir(env["TMPDIR"]) == [], str(os.listdir(env["TMPDIR"])))


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state in ("Z", "X")  # a zombie has ended; only its parent's wait is missing
    except FileNotFoundError:
        return True


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def test_stop(app, tmp, how):
    """how: 'ctrl-c' (SIGINT to the terminal's process group) or 'sigterm' (to the program)."""
    print(f"stop during a long run: {how}")
    case = os.path.join(tmp, how)
    bin_dir = os.path.join(case, "bin")
    marks = os.path.join(case, "marks")
    work = os.path.join(case, "work")
    for d in (bin_dir, marks, work):
        os.makedirs(d)
    converter = os.path.join(bin_dir, "pandoc")
    with open(converter, "w") as f:
        f.write(SLOW_CONVERTER)
    os.chmod(converter, 0o755)
    with open(os.path.join(work, "long.md"), "w") as f:
        f.write("# long\n")
    earlier = os.path.join(work, "long.docx")
    with open(earlier, "wb") as f:
        f.write(b"the earlier file")
    env = clean_env(case, path=f"{bin_dir}:/usr/bin:/bin")
    env["CORVESSA_TEST_MARKS"] = marks

    # Its own process group, as a shell gives a foreground job: Ctrl+C in a
    # terminal is SIGINT to that whole group.
    proc = subprocess.Popen([app, "convert", "long.md", "long.docx"], cwd=work, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, process_group=0)
    converter_pid = grandchild_pid = None
    out, err = b"", b""
    try:
        started = wait_for(lambda: os.path.exists(os.path.join(marks, "converter.pid")), 60)
        check("the stand-in converter started", started)
        if not started:
            return
        with open(os.path.join(marks, "converter.pid")) as f:
            converter_pid = int(f.read())
        with open(os.path.join(marks, "grandchild.pid")) as f:
            grandchild_pid = int(f.read())
        if how == "ctrl-c":
            os.killpg(proc.pid, signal.SIGINT)
            expected = 128 + signal.SIGINT
        else:
            os.kill(proc.pid, signal.SIGTERM)
            expected = 128 + signal.SIGTERM
        try:
            out, err = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            check("the program ends within 30 s of the signal", False)
            return
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
        # The stand-in's own group (its grandchild outlives it), should the
        # program have left it running.
        if converter_pid is not None:
            try:
                os.killpg(converter_pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    out, err = out.decode("utf-8", "replace"), err.decode("utf-8", "replace")
    check(f"exit {expected}", proc.returncode == expected, f"got {proc.returncode}")
    check("已停止转换 on stderr", err == "已停止转换\n", repr(err))
    check("nothing on stdout", out == "", repr(out))
    check("the converter has ended", wait_for(lambda: process_gone(converter_pid), 5))
    check("its grandchild has ended", wait_for(lambda: process_gone(grandchild_pid), 5))
    with open(earlier, "rb") as f:
        check("the earlier file at the output path is untouched", f.read() == b"the earlier file")
    check("no partial output beside it", sorted(os.listdir(work)) == ["long.docx", "long.md"],
          str(os.listdir(work)))
    check("no scratch folder left", os.listdir(env["TMPDIR"]) == [], str(os.listdir(env["TMPDIR"])))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    options = parser.parse_args()
    if shutil.which("pandoc") is None:
        print("pandoc is not installed (scripts/deps/native.txt)")
        return 1
    tmp = tempfile.mkdtemp(prefix="corvessa-cli-test.")
    try:
        test_table(options.app, tmp)
        test_stop(options.app, tmp, "ctrl-c")
        test_stop(options.app, tmp, "sigterm")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all command-line checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
