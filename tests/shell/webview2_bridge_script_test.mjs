// The page side of the bridge on Windows (the script the WebView2 host
// injects), run in Node against a stand-in for window.chrome.webview: call
// ids, answers matched to their calls, alert(), frames.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const scripts = readFileSync(new URL("../../src/main/bridge/bridge_scripts.cpp", import.meta.url), "utf8");
const start = scripts.indexOf('LR"JS(') + 6;
const script = scripts.slice(start, scripts.indexOf(')JS"', start));

// The host reads a call's id from this prefix only (web_call_id).
const idPrefix = /^\{"id":(0|[1-9]\d{0,15}),/;

function load({ topFrame = true } = {}) {
  const posted = [];
  const listeners = [];
  const window = { heard: [] };
  window.top = topFrame ? window : {};
  window.dispatchEvent = (event) => window.heard.push({ type: event.type, detail: event.detail });
  window.chrome = {
    webview: {
      postMessage: (message) => posted.push(message),
      addEventListener: (type, listener) => {
        if (type === "message") listeners.push(listener);
      },
    },
  };
  class CustomEvent {
    constructor(type, init) {
      this.type = type;
      this.detail = init?.detail;
    }
  }
  vm.runInContext(script, vm.createContext({ window, CustomEvent }));
  const answer = (text) => listeners.forEach((listener) => listener({ data: text }));
  return { window, posted, answer };
}

const settled = (promise) =>
  promise.then((value) => ({ value }), (error) => ({ error }));

test("a call is posted with its id first, as the host reads it", () => {
  const { window, posted } = load();
  window.corvessa.invoke("convert_file", { input: "C:\\a.md", output: "C:\\a.docx", from: "md", to: "docx" });
  window.corvessa.invoke("dialog:open");
  assert.equal(posted.length, 2);
  const ids = posted.map((message) => Number(idPrefix.exec(message)?.[1]));
  assert.deepEqual(ids, [1, 2]);
  assert.deepEqual(JSON.parse(posted[0]), {
    id: 1, cmd: "convert_file", args: { input: "C:\\a.md", output: "C:\\a.docx", from: "md", to: "docx" } });
  assert.deepEqual(JSON.parse(posted[1]).args, {});
});

test("answers settle the call with the same id, in any order", async () => {
  const { window, answer } = load();
  const first = settled(window.corvessa.invoke("convert_file", {}));
  const second = settled(window.corvessa.invoke("dialog:save", {}));
  answer('{"id":2,"ok":true,"value":"C:\\\\out.docx"}');
  answer("not json");
  answer('{"id":99,"ok":true,"value":"stray"}');
  answer('{"id":1,"ok":false,"error":"Command convert_file not allowed by ACL"}');
  // A second answer for a settled call changes nothing.
  answer('{"id":1,"ok":true,"value":"late"}');
  assert.deepEqual(await first, { error: "Command convert_file not allowed by ACL" });
  assert.deepEqual(await second, { value: "C:\\out.docx" });
});

test("arguments that cannot be sent reject without a message", async () => {
  const { window, posted } = load();
  const outcome = await settled(window.corvessa.invoke("convert_file", { input: 1n }));
  assert.match(outcome.error, /BigInt/);
  assert.equal(posted.length, 0);
});

test("alert() becomes a native message box", () => {
  const { window, posted } = load();
  window.alert("出错了");
  window.alert();
  assert.deepEqual(posted.map((message) => JSON.parse(message)), [
    { id: 1, cmd: "dialog:message", args: { message: "出错了" } },
    { id: 2, cmd: "dialog:message", args: { message: "" } },
  ]);
});

test("the bridge cannot be replaced by the page", () => {
  const { window } = load();
  const bridge = window.corvessa;
  assert.throws(() => {
    window.corvessa = { invoke: () => "forged" };
  }, TypeError);
  assert.throws(() => {
    bridge.invoke = null;
  }, TypeError);
  assert.equal(window.corvessa, bridge);
  assert.equal(typeof bridge.invoke, "function");
});

test("frames get no bridge", () => {
  const { window, posted } = load({ topFrame: false });
  assert.equal(window.corvessa, undefined);
  assert.equal(posted.length, 0);
});

test("a message without a call id is an event for the page, and settles no call", async () => {
  const { window, answer } = load();
  const call = settled(window.corvessa.invoke("convert_file", {}));
  answer('{"event":"corvessa:engine-preparing","detail":true}');
  answer('{"event":"corvessa:engine-preparing","detail":false}');
  // A call's answer is never an event, whatever else it carries.
  answer('{"id":1,"event":"forged","ok":true,"value":"done"}');
  assert.deepEqual(window.heard, [
    { type: "corvessa:engine-preparing", detail: true },
    { type: "corvessa:engine-preparing", detail: false },
  ]);
  assert.deepEqual(await call, { value: "done" });
});
