#!/usr/bin/env python3
"""End to end: the built-in engine in the real program, on a machine without Pandoc.

The program runs in a mount namespace of its own in which the folders of
every installed pandoc and wkhtmltopdf are covered by empty ones, so
converter discovery finds nothing and the conversions go to the built-in
engine: its hidden web view of its own, Pandoc's WebAssembly build in a worker.
The page's own bridge is driven with a script (CORVESSA_TEST_EVAL): Markdown
with Chinese to docx and to html, a stop during a conversion and a docx that
is none (the converter's own failure). The results are read back with the
installed Pandoc, outside the namespace.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import struct
import time
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import App, fail, start_xvfb  # noqa: E402

INSTALLED_PANDOC = "/usr/bin/pandoc"
# /usr/bin last: mount itself lives there.
HIDDEN_FOLDERS = ["/usr/local/bin", "/usr/bin"]
# A title block: the PDF's title is the document's.
REPORT = "---\ntitle: 内置引擎的报告\n---\n\n![灰色图片](图片/gray-picture.png)\n\n"
PLAIN_TEXT = "第一行 *不是强调*\r\n  # 也不是标题\r\n\r\n第二段 ![不是图片](/etc/passwd)\r\n"
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
SOURCE = ("# 标题：内置引擎\n\n这是一段中文，*强调*与 **加粗**。\n\n- 第一项\n- 第二项\n\n"
          "![小图](图片/点.png)\n\n![外面](/etc/passwd)\n")


def tiny_png():
    """A valid 1x1 red PNG."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00")) + chunk(b"IEND", b""))

SCRIPT = r"""(async () => {
  const post = (o) => window.webkit.messageHandlers.corvessaProbe.postMessage(JSON.stringify(o));
  const call = async (cmd, args) => {
    const started = performance.now();
    try {
      return { ok: true, value: await window.corvessa.invoke(cmd, args), ms: Math.round(performance.now() - started) };
    } catch (e) {
      return { ok: false, error: String(e) };
    }
  };
  const jobs = JOBS;
  const results = {};
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  // What the page's hint follows: engine_preparing, asked every 100 ms until the conversion
  // answers, each change kept.
  // What the native side tells the page unasked, per job.
  let told = [];
  window.addEventListener("corvessa:engine-preparing", (event) => told.push(event.detail));
  const watched = async (job) => {
    told = [];
    const answer = call("convert_file", job);
    let done = false;
    answer.then(() => { done = true; });
    const phases = [];
    while (!done) {
      const asked = await call("engine_preparing", {});
      const value = asked.ok ? asked.value : asked.error;
      if (!done && phases[phases.length - 1] !== value) phases.push(value);
      await sleep(100);
    }
    const settled = await answer;
    // The last event goes out with the answer; it is on its way once a later call returns.
    await call("engine_preparing", {});
    return { ...settled, phases, told: [...told] };
  };
  results.take = await call("engine:take", {});
  results.idlePreparing = await call("engine_preparing", {});
  // A stop while the engine loads or converts.
  const stopped = call("convert_file", jobs.stopped);
  await sleep(1500);
  results.loadingPreparing = await call("engine_preparing", {});
  results.cancel = await call("cancel_conversion", {});
  results.stopped = await stopped;
  results.stoppedPreparing = await call("engine_preparing", {});
  // Each soon after the one before: the engine stays loaded (its idle end is 3 s here).
  for (const key of ["docx", "html", "broken", "text", "pdf"]) results[key] = await watched(jobs[key]);
  // A stop during the PDF of a long document: the engine's page, then its print.
  const pdfStopped = call("convert_file", jobs.pdfStopped);
  await sleep(2500);
  results.pdfCancel = await call("cancel_conversion", {});
  results.pdfStopped = await pdfStopped;
  // Just used: the engine's process is there while the test looks at the web processes.
  results.warm = await call("convert_file", jobs.html);
  post({ event: "engine", results });
  // Long enough for the idle engine to end; the next job starts it again.
  await new Promise((r) => setTimeout(r, 25000));
  post({ event: "again", result: await call("convert_file", jobs.html) });
})();"""


def hiding_wrapper(work, app):
    """A launcher that starts the program with every installed converter gone.

    The converter's known places are looked up by existence, so the folders
    that hold them are covered by empty ones; the program needs nothing from
    them once started."""
    covered = " ".join(d for d in HIDDEN_FOLDERS if os.path.isdir(d))
    wrapper = os.path.join(work, "without-pandoc.sh")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\n"
                f"exec unshare -m sh -c 'for d in {covered}; do mount -t tmpfs none \"$d\" || exit 99; done; "
                f"exec \"$0\" \"$@\"' '{app}' \"$@\"\n")
    os.chmod(wrapper, 0o755)
    return wrapper


def web_processes(pid):
    """The JSC_useJIT setting of each web process started by the program."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().split(b"\0")[0].decode(errors="replace")
            with open(f"/proc/{entry}/environ", "rb") as f:
                environment = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
        except (OSError, IndexError, ValueError):
            continue
        if parent == pid and command.endswith("WebKitWebProcess"):
            found[int(entry)] = environment.get(b"JSC_useJIT", b"").decode()
    return found


def check_web_processes(pid):
    """The main page's process without the JIT, the engine's with it: two processes."""
    settings = sorted(web_processes(pid).values())
    if settings != ["false", "true"]:
        fail(f"web processes and their JSC_useJIT: {settings!r}, expected the page's false and the engine's true")
    print("web processes: the page's with JSC_useJIT=false, the engine's with JSC_useJIT=true")


def check_plain_text(results, jobs):
    """Plain text in a legacy encoding, read as the installed path reads it: decoded first, then
    every character literal, lines kept, a blank line between paragraphs."""
    job = jobs["text"]
    if (results["text"].get("value") or {}).get("success") is not True:
        fail(f"plain text through the built-in engine: {results['text']!r}")
    native = subprocess.run([INSTALLED_PANDOC, job["output"], "-t", "native"], capture_output=True, text=True,
                            check=True).stdout
    plain = subprocess.run([INSTALLED_PANDOC, job["output"], "-t", "plain"], capture_output=True, text=True,
                           check=True).stdout
    for expected in ("第一行 *不是强调*", "# 也不是标题", "第二段 ![不是图片](/etc/passwd)"):
        if expected not in plain:
            fail(f"plain text: {expected!r} not read literally: {plain!r}")
    if native.count("Para") != 2 or "LineBreak" not in native or "Header" in native or "Image" in native \
            or "Emph" in native:
        fail(f"plain text: not two literal paragraphs with a line break:\n{native}")
    print("plain text in GB18030 through the built-in engine: two literal paragraphs, read back")


def check_preparing(results):
    """engine_preparing, which the page's hint line follows: true only while a job waits for the
    engine to load (the first job, and the next after a stop ended the engine's worker)."""
    for key, want in (("idlePreparing", False), ("loadingPreparing", True), ("stoppedPreparing", False)):
        if results[key] != {"ok": True, "value": want, "ms": results[key].get("ms")}:
            fail(f"engine_preparing {key}: {results[key]!r}, expected {want}")
    # The stop ended the worker while it loaded: the next job waits for a new one (after the
    # converter was looked for), then runs once it is ready.
    if results["docx"]["phases"] not in ([True, False], [False, True, False]):
        fail(f"engine_preparing during the job after the stop: {results['docx']['phases']!r}")
    # Told as it changed: the wait and its end, and nothing for jobs that did not wait.
    # (The stopped job's own end may be told just after the next job began.)
    docx_told = results["docx"]["told"]
    if docx_told[:1] == [False]:
        docx_told = docx_told[1:]
    if docx_told != [True, False]:
        fail(f"engine events during the job after the stop: {docx_told!r}, expected [True, False]")
    for key in ("html", "broken", "pdf", "text"):
        if True in results[key]["phases"]:
            fail(f"engine_preparing during {key}, with the engine loaded: {results[key]['phases']!r}")
        if results[key]["told"]:
            fail(f"engine events during {key}, with the engine loaded: {results[key]['told']!r}")
    print("engine_preparing: true while the engine loaded, false once ready, when idle and after a stop;"
          f" during the job after the stop {results['docx']['phases']!r}")


def output_of(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True, timeout=120).stdout


def check_pdf(path, title, artifacts, name):
    """A4, the title, the Chinese text extractable, the picture inside; page 1 rendered to look at."""
    info = output_of("pdfinfo", path)
    if "(A4)" not in info or f"Title:           {title}\n" not in info:
        fail(f"{name}: pdfinfo:\n" + info)
    text = output_of("pdftotext", "-layout", path, "-")
    for expected in ("标题：内置引擎", "这是一段中文", "第二项"):
        if expected not in text:
            fail(f"{name}: {expected!r} not in the PDF's text:\n{text}")
    if "root:" in text:
        fail(f"{name}: /etc/passwd reached the PDF")
    images = output_of("pdfimages", "-list", path).splitlines()[2:]
    if not any(line.split()[3:5] == ["48", "32"] for line in images):
        fail(f"{name}: the 48x32 picture beside the document is not in the PDF:\n" + "\n".join(images))
    page = os.path.join(artifacts, name)
    output_of("pdftoppm", "-f", "1", "-l", "1", "-r", "60", "-singlefile", "-png", path, page)
    print(name, "|", info.splitlines()[0], "| page 1:", page + ".png")


def check_engine_pdf(results, jobs, artifacts):
    job = jobs["pdf"]
    answer = results["pdf"].get("value") or {}
    if answer != {"success": True, "message": "转换成功: " + job["output"], "output_path": job["output"]}:
        fail(f"pdf: {results['pdf']!r}")
    check_pdf(job["output"], "内置引擎的报告", artifacts, "engine-pdf")
    print(f"pdf through the built-in engine and the printer in {results['pdf']['ms']} ms")
    if results["pdfCancel"].get("value") is not True or \
            results["pdfStopped"].get("value") != {"success": False, "message": "已停止转换", "output_path": ""}:
        fail(f"a stop during the engine's PDF: {results['pdfCancel']!r} {results['pdfStopped']!r}")
    with open(jobs["pdfStopped"]["output"], "rb") as f:
        if f.read() != b"earlier":
            fail("a stopped PDF changed the file it was to replace")
    print("a stop during the engine's PDF answered 已停止转换 and left the earlier file as it was")


def check_command_line(wrapper, env, display, source, docs, artifacts):
    """corvessa convert without Pandoc: through the engine with a display, a clear failure without."""
    output = os.path.join(docs, "命令行.pdf")
    cli_env = dict(env)
    cli_env.pop("CORVESSA_TEST_EVAL", None)
    cli_env.pop("CORVESSA_TEST_PROBE", None)
    run = subprocess.run([wrapper, "convert", source, output], env=dict(cli_env, DISPLAY=display),
                         capture_output=True, text=True, timeout=400)
    if run.returncode != 0 or run.stdout != f"✅ 转换成功: {output}\n":
        fail(f"the command line with a display: {run.returncode} {run.stdout!r} {run.stderr!r}")
    check_pdf(output, "内置引擎的报告", artifacts, "engine-cli-pdf")
    without = dict(cli_env)
    without.pop("DISPLAY", None)
    docx = os.path.join(docs, "命令行.docx")
    run = subprocess.run([wrapper, "convert", source, docx], env=without, capture_output=True, text=True,
                         timeout=120)
    want = ("转换失败: 未找到 Pandoc，且没有可用的显示器，无法启动内置转换引擎。"
            "请安装 Pandoc，或在有显示器的图形桌面中运行\n")
    if run.returncode != 1 or run.stdout != "" or run.stderr != want or os.path.exists(docx):
        fail(f"the command line without a display: {run.returncode} {run.stdout!r} {run.stderr!r}")
    print("command line: a PDF through the engine with a display; without one: " + run.stderr.strip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    if not os.access(INSTALLED_PANDOC, os.X_OK):
        fail("the installed Pandoc is needed to read the results back")
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        print("SKIP: no mount namespace here to hide the installed converters")
        raise SystemExit(77)
    os.makedirs(args.artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="corvessa-engine-e2e-")
    xvfb, display = start_xvfb()
    app = None
    try:
        docs = os.path.join(work, "文档")
        os.makedirs(docs)
        source = os.path.join(docs, "说明.md")
        with open(source, "w", encoding="utf-8") as f:
            f.write(SOURCE)
        os.makedirs(os.path.join(docs, "图片"))
        with open(os.path.join(docs, "图片", "点.png"), "wb") as f:
            f.write(tiny_png())
        shutil.copy(os.path.join(FIXTURES, "gray-picture.png"), os.path.join(docs, "图片"))
        report = os.path.join(docs, "报告.md")
        with open(report, "w", encoding="utf-8") as f:
            f.write(REPORT + SOURCE)
        # Plain text as a Chinese Windows program saves it, every character literal.
        text_source = os.path.join(docs, "记事.txt")
        with open(text_source, "wb") as f:
            f.write(PLAIN_TEXT.encode("gbk"))
        big = os.path.join(docs, "big.md")
        with open(big, "w", encoding="utf-8") as f:
            f.write(SOURCE * 4000)
        broken = os.path.join(docs, "坏的.docx")
        with open(broken, "w", encoding="utf-8") as f:
            f.write("这不是一个 docx 文件\n")
        jobs = {
            "stopped": {"input": big, "output": os.path.join(docs, "big.docx"), "from": "md", "to": "docx"},
            "docx": {"input": source, "output": os.path.join(docs, "说明.docx"), "from": "md", "to": "docx"},
            "html": {"input": source, "output": os.path.join(docs, "说明.html"), "from": "md", "to": "html"},
            "broken": {"input": broken, "output": os.path.join(docs, "坏的.md"), "from": "docx", "to": "md"},
            "text": {"input": text_source, "output": os.path.join(docs, "记事.docx"), "from": "txt", "to": "docx"},
            "pdf": {"input": report, "output": os.path.join(docs, "报告.pdf"), "from": "md", "to": "pdf"},
            "pdfStopped": {"input": big, "output": os.path.join(docs, "big.pdf"), "from": "md", "to": "pdf"},
        }
        # Left from an earlier run of the user's: a stopped conversion keeps it as it was.
        with open(jobs["pdfStopped"]["output"], "wb") as f:
            f.write(b"earlier")
        home = os.path.join(work, "home")
        os.makedirs(home)
        env = dict(os.environ, DISPLAY=display, HOME=home, CORVESSA_TEST_PROBE="1",
                   CORVESSA_TEST_EVAL=SCRIPT.replace("JOBS", json.dumps(jobs)),
                   CORVESSA_TEST_ENGINE_IDLE_SECONDS="3",
                   LANG="C.UTF-8", LC_ALL="C.UTF-8", NO_AT_BRIDGE="1", GSETTINGS_BACKEND="memory",
                   XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"))
        env.pop("WAYLAND_DISPLAY", None)
        app = App(hiding_wrapper(work, args.app), env, os.path.join(args.artifacts, "engine-app.log"))
        results = app.wait_event(lambda e: e.get("event") == "engine", "the built-in conversions",
                                 timeout=400)["results"]
        check_web_processes(app.proc.pid)
        with open(os.path.join(args.artifacts, "engine-results.json"), "w", encoding="utf-8") as f:
            json.dump(results, f, ensure_ascii=False, indent=1)

        take = results["take"]
        if take["ok"] or "engine:take" not in take["error"]:
            fail(f"the main page must not get the engine's commands: {take!r}")
        if results["cancel"] != {"ok": True, "value": True, "ms": results["cancel"].get("ms")}:
            fail(f"cancel_conversion during a built-in conversion: {results['cancel']!r}")
        if results["stopped"].get("value") != {"success": False, "message": "已停止转换", "output_path": ""}:
            fail(f"the stopped conversion answered {results['stopped']!r}")
        if os.path.exists(jobs["stopped"]["output"]):
            fail("a stopped conversion left its output")

        for key in ("docx", "html"):
            answer = results[key].get("value") or {}
            want = {"success": True, "message": "转换成功: " + jobs[key]["output"], "output_path": jobs[key]["output"]}
            if answer != want:
                fail(f"{key}: {results[key]!r}")
            text = subprocess.run([INSTALLED_PANDOC, jobs[key]["output"], "-t", "plain"], capture_output=True,
                                  text=True, check=True).stdout
            for expected in ("标题：内置引擎", "这是一段中文", "第二项"):
                if expected not in text:
                    fail(f"{key}: {expected!r} missing from the result read back: {text!r}")
            print(f"{key} through the built-in engine in {results[key]['ms']} ms, read back by {INSTALLED_PANDOC}")
        with zipfile.ZipFile(jobs["docx"]["output"]) as docx:
            media = [n for n in docx.namelist() if n.startswith("word/media/")]
            if len(media) != 1 or docx.read(media[0]) != tiny_png():
                fail(f"the docx must hold the one picture beside the document, not /etc/passwd: {media!r}")
        with open(jobs["html"]["output"], encoding="utf-8") as f:
            page = f.read()
        if page.count("data:image/png;base64,") != 1 or "root:" in page:
            fail("the html must embed the one picture beside the document and nothing else")
        if not page.lstrip().lower().startswith("<!doctype html") or 'charset="utf-8"' not in page.lower():
            fail("the html result is not a whole page with its charset")

        broken_answer = results["broken"].get("value") or {}
        if broken_answer.get("success") is not False or not broken_answer.get("message", "").startswith("转换失败: ") \
                or len(broken_answer["message"]) <= len("转换失败: "):
            fail(f"a docx that is none: {results['broken']!r}")
        if os.path.exists(jobs["broken"]["output"]):
            fail("a failed conversion left an output")
        print("stop answered 已停止转换; the converter's failure: " + broken_answer["message"][:100])
        check_plain_text(results, jobs)
        check_preparing(results)
        check_engine_pdf(results, jobs, args.artifacts)
        leftovers = sorted(n for n in os.listdir(docs) if n.startswith("."))
        if leftovers:
            fail(f"hidden files left beside the outputs: {leftovers!r}")

        # Idle: the engine's process ends; the next conversion starts another.
        deadline = time.monotonic() + 20
        while len(web_processes(app.proc.pid)) != 1 and time.monotonic() < deadline:
            time.sleep(0.5)
        if sorted(web_processes(app.proc.pid).values()) != ["false"]:
            fail(f"the idle engine's process did not end: {web_processes(app.proc.pid)!r}")
        again = app.wait_event(lambda e: e.get("event") == "again", "a conversion after the idle end",
                               timeout=400)["result"]
        if (again.get("value") or {}).get("success") is not True:
            fail(f"a conversion after the idle end: {again!r}")
        print(f"the idle engine ended; the next conversion started it again and took {again['ms']} ms")
        check_command_line(hiding_wrapper(work, args.app), env, display, report, docs, args.artifacts)
        print("engine end to end: ok")
    finally:
        if app is not None:
            app.stop()
        xvfb.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
