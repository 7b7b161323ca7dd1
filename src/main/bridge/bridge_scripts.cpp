#include "main/bridge/bridge_scripts.hpp"

#include <nlohmann/json.hpp>

namespace corvessa {

namespace {

// The page side of the bridge, injected before any page script runs. Replies
// arrive as JSON text and are parsed here, so no native text ever runs as script.
constexpr const char* kScriptMessageBridge = R"JS((() => {
  const handler = window.webkit.messageHandlers.corvessa;
  const post = handler.postMessage.bind(handler);
  const invoke = (cmd, args) => {
    let message;
    try {
      message = JSON.stringify({ cmd, args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(message).then(
      (reply) => {
        const answer = JSON.parse(reply);
        if (answer.ok) return answer.value;
        throw answer.error;
      },
      (e) => { throw String(e && e.message ? e.message : e); });
  };
  Object.defineProperty(window, "corvessa", {
    value: Object.freeze({ invoke }), writable: false, configurable: false, enumerable: true });
})();)JS";

// The page side of the bridge, injected into the top frame before any page
// script runs. A call is a web message {"id", "cmd", "args"}; the answer comes
// back as a web message {"id", "ok", "value" | "error"} and settles the call
// with that id. Answers are JSON text parsed here, so no native text ever runs
// as script.
constexpr std::wstring_view kWebMessageBridge = LR"JS((() => {
  if (window !== window.top) return;
  const webview = window.chrome.webview;
  const pending = new Map();
  let next = 1;
  webview.addEventListener("message", (event) => {
    let answer;
    try {
      answer = JSON.parse(event.data);
    } catch (e) {
      return;
    }
    if (answer && typeof answer.event === "string" && !("id" in answer)) {
      window.dispatchEvent(new CustomEvent(answer.event, { detail: answer.detail }));
      return;
    }
    const call = pending.get(answer && answer.id);
    if (!call) return;
    pending.delete(answer.id);
    if (answer.ok) call.resolve(answer.value);
    else call.reject(answer.error);
  });
  const invoke = (cmd, args) => {
    const id = next++;
    let message;
    try {
      message = JSON.stringify({ id, cmd, args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      webview.postMessage(message);
    });
  };
  Object.defineProperty(window, "corvessa", {
    value: Object.freeze({ invoke }), writable: false, configurable: false, enumerable: true });
  window.alert = (message) => {
    invoke("dialog:message", { message: message === undefined ? "" : String(message) }).catch(() => {});
  };
})();)JS";

}  // namespace

const char* script_message_bridge_script() { return kScriptMessageBridge; }

std::wstring_view web_message_bridge_script() { return kWebMessageBridge; }

std::string page_event_message(std::string_view name, std::string_view detail_json) {
    return nlohmann::json{{"event", name}, {"detail", nlohmann::json::parse(detail_json)}}.dump(
        -1, ' ', true);
}

std::string page_event_script(std::string_view name, std::string_view detail_json) {
    // ASCII JSON text is a script expression as it stands.
    const std::string event = page_event_message(name, detail_json);
    return "(() => { const e = " + event + "; window.dispatchEvent(new CustomEvent(e.event, { detail: e.detail })); })();";
}

}  // namespace corvessa
