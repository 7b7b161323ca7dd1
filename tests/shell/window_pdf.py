#!/usr/bin/env python3
"""The real window and the command line make a PDF without wkhtmltopdf
(pdf_printer_env.sh hides it). The page asks for a Markdown document with a
picture, a table, Chinese text and colour signs as PDF through the bridge, the
window's web engine prints it: A4 pages, the text, the picture and the title,
and page 1 kept as a picture for a person to look at. Then a print whose output
folder is gone. The command line prints the same document with a display, and
without one answers the message naming both ways out."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import App, fail, start_xvfb  # noqa: E402

DOCUMENT = """---
title: 窗口打印 & 标题
---

# 第一章

窗口里的网页引擎把这段中文打印成 PDF。

Signs: 😀 🎉

![灰色图片](gray-picture.png)

| 名称 | 数量 |
|------|-----:|
| 苹果 | 12 |
"""

# Run in the page by the test-only CORVESSA_TEST_EVAL: the conversions
# through the real bridge.
SCRIPT = r"""
(async () => {
  const post = (o) => window.webkit.messageHandlers.corvessaProbe.postMessage(JSON.stringify(o));
  const jobs = %s;
  for (const job of jobs) {
    try {
      post({ event: "converted", name: job.name, value: await window.corvessa.invoke("convert_file", job.args) });
    } catch (e) {
      post({ event: "converted", name: job.name, error: String(e) });
    }
  }
})();
"""


# A document that fills most of one page: the space its style leaves after
# the last line must not make a second, blank page.
ONE_PAGE = "# 一页\n\n" + "".join(f"第 {i} 段：这是一段用来填满页面的中文文字，长度适中。\n\n" for i in range(18))


def check_one_page(path, what):
    """The PDF has one page, and it carries the document's last line."""
    pages = int(next(line.split()[1] for line in output_of("pdfinfo", path).splitlines()
                     if line.startswith("Pages:")))
    last = output_of("pdftotext", "-f", str(pages), "-l", str(pages), path, "-")
    if pages != 1 or "第 17 段" not in last:
        fail(f"{what}: {pages} pages, the last one reading {last.strip()[:80]!r}")
    print(f"{what}: one page for a one-page document")


def output_of(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True, timeout=120).stdout


def check_pdf(path, title, texts, artifacts, name):
    info = output_of("pdfinfo", path)
    if "(A4)" not in info or f"Title:           {title}\n" not in info:
        fail("pdfinfo:\n" + info)
    text = output_of("pdftotext", "-layout", path, "-")
    for expected in texts:
        if expected not in text:
            fail(f"{expected!r} not in the PDF's text:\n{text}")
    images = output_of("pdfimages", "-list", path)
    if "    48    32  " not in images:
        fail("the picture is not in the PDF:\n" + images)
    page = os.path.join(artifacts, name)
    output_of("pdftoppm", "-f", "1", "-l", "1", "-r", "60", "-singlefile", "-png", path, page)
    print(name, "|", info.splitlines()[0], "| page 1:", page + ".png")


def check_command_line(app, work, display, env, artifacts):
    source = os.path.join(work, "文档.md")
    out = os.path.join(work, "cli")
    os.makedirs(out)
    output = os.path.join(out, "文档.pdf")
    with_display = subprocess.run([app, "convert", source, output], env=dict(env, DISPLAY=display),
                                  capture_output=True, text=True, timeout=300)
    if with_display.returncode != 0 or with_display.stdout != f"✅ 转换成功: {output}\n":
        fail(f"command line with a display: {with_display!r}")
    if sorted(os.listdir(out)) != ["文档.pdf"]:
        fail(f"command line output folder holds {os.listdir(out)!r}")
    check_pdf(output, "窗口打印 & 标题", ("第一章", "窗口里的网页引擎把这段中文打印成 PDF。", "苹果"),
              artifacts, "command-line-pdf-page1")

    one_source = os.path.join(work, "一页.md")
    one_output = os.path.join(out, "一页.pdf")
    printed = subprocess.run([app, "convert", one_source, one_output], env=dict(env, DISPLAY=display),
                             capture_output=True, text=True, timeout=300)
    if printed.returncode != 0:
        fail(f"command line, one page: {printed!r}")
    check_one_page(one_output, "command line")
    os.remove(one_output)

    headless = dict(env)
    headless.pop("DISPLAY", None)
    other = os.path.join(out, "other.pdf")
    without = subprocess.run([app, "convert", source, other], env=headless,
                             capture_output=True, text=True, timeout=300)
    if without.returncode == 0 or "安装 wkhtmltopdf" not in without.stderr or "显示器" not in without.stderr \
            or os.path.exists(other):
        fail(f"command line without a display: {without!r}")
    print("command line without a display:", without.stderr.strip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    if shutil.which("wkhtmltopdf") or os.path.exists("/usr/bin/wkhtmltopdf"):
        fail("wkhtmltopdf is visible: run under pdf_printer_env.sh")
    os.makedirs(args.artifacts, exist_ok=True)

    work = tempfile.mkdtemp(prefix="corvessa-window-pdf-")
    xvfb, display = start_xvfb()
    app = None
    try:
        source = os.path.join(work, "文档.md")
        with open(source, "w", encoding="utf-8") as f:
            f.write(DOCUMENT)
        shutil.copy(os.path.join(args.fixtures, "gray-picture.png"), work)
        out = os.path.join(work, "out")
        os.makedirs(out)
        output = os.path.join(out, "文档.pdf")
        gone = os.path.join(work, "gone", "文档.pdf")
        one_source = os.path.join(work, "一页.md")
        with open(one_source, "w", encoding="utf-8") as f:
            f.write(ONE_PAGE)
        one_output = os.path.join(work, "一页.pdf")
        jobs = [
            {"name": "rich", "args": {"input": source, "output": output, "from": "md", "to": "pdf"}},
            {"name": "gone", "args": {"input": source, "output": gone, "from": "md", "to": "pdf"}},
            {"name": "one", "args": {"input": one_source, "output": one_output, "from": "md", "to": "pdf"}},
        ]
        home = os.path.join(work, "home")
        os.makedirs(home)
        env = dict(os.environ, DISPLAY=display, HOME=home, CORVESSA_TEST_PROBE="1",
                   CORVESSA_TEST_EVAL=SCRIPT % json.dumps(jobs), LANG="C.UTF-8", LC_ALL="C.UTF-8",
                   NO_AT_BRIDGE="1", GSETTINGS_BACKEND="memory",
                   XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"))
        env.pop("WAYLAND_DISPLAY", None)
        app = App(args.app, env, os.path.join(args.artifacts, "window-pdf.log"))

        rich = app.wait_event(lambda e: e.get("event") == "converted" and e.get("name") == "rich",
                              "the PDF conversion", timeout=300)
        value = rich.get("value") or {}
        if value != {"success": True, "message": "转换成功: " + output, "output_path": output}:
            fail(f"PDF conversion answered {rich!r}")
        if sorted(os.listdir(out)) != ["文档.pdf"]:
            fail(f"output folder holds {os.listdir(out)!r}")
        check_pdf(output, "窗口打印 & 标题", ("第一章", "窗口里的网页引擎把这段中文打印成 PDF。", "名称", "苹果",
                                         "12", "Signs:"), args.artifacts, "window-pdf-page1")

        gone_answer = app.wait_event(lambda e: e.get("event") == "converted" and e.get("name") == "gone",
                                     "the conversion into a gone folder", timeout=300)
        value = gone_answer.get("value") or {}
        if value.get("success") is not False or not value.get("message", "").startswith("转换失败: ") \
                or value.get("output_path") != "":
            fail(f"gone folder answered {gone_answer!r}")
        if os.path.exists(os.path.dirname(gone)):
            fail("the gone folder was made")
        print("gone folder:", value["message"][:120])
        one = app.wait_event(lambda e: e.get("event") == "converted" and e.get("name") == "one",
                             "the one-page conversion", timeout=300)
        if (one.get("value") or {}).get("success") is not True:
            fail(f"one-page conversion answered {one!r}")
        check_one_page(one_output, "window")
        app.stop()
        app = None

        base_env = {k: v for k, v in env.items() if not k.startswith("CORVESSA_TEST")}
        check_command_line(args.app, work, display, base_env, args.artifacts)
    finally:
        if app is not None:
            app.stop()
        xvfb.kill()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
