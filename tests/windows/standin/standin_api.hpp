// What a test calls in the stand-in runtime (WebView2Loader.dll of the tests).
// The test loads the very DLL the program loads (same full path, so the same
// module) and finds these two functions with GetProcAddress.
//
// StandInCommand takes one JSON object {"cmd": ..., ...} and answers a JSON
// text that stays valid until the next call. Everything runs on the thread
// that created the environment (the program's UI thread). Commands:
//   reset      {"config": {...}}  forget everything; config as in CORVESSA_STANDIN
//   log        -> {"log": [records]} every call the program made, in order
//   live       -> {"total": n, "live": {type: n}, "misuse": [...]}
//   drain      runs the stand-in's queued completions and events now
//   window     -> {"hwnd": n} the parent window of the first controller
//   views      -> {"views": [{"view", "parent", "parent_visible", "visible",
//              "closed", "source"}]} every controller made, in order
//   release_print -> {"released": n} completes the prints held back
// The commands below go to the first controller's view, or to the one
// numbered "view" (the order the controllers were made in):
//   request    {"uri", "context"?} -> {"intercepted", "responded", "status",
//              "reason", "headers", "body_hex"} a resource request of the page
//   message    {"source", "text", "as_json"?, "frame"?} a web message of a page
//   navigate   {"uri", "user"} -> {"cancelled"} a navigation the page starts
//   source     {"uri"} the view shows another document without a navigation event
//   new_window {"uri", "user"} -> {"handled", "new_window"} window.open / target=_blank
//   process_failed {"kind"} the page process ended
//
// Config (the "config" member of reset, or the environment variable
// CORVESSA_STANDIN as JSON): {"fail": {step: HRESULT}} with step one of
// "create" (returned by CreateCoreWebView2EnvironmentWithOptions), "environment"
// (its completion), "controller_call", "controller", "webview" (get_CoreWebView2),
// "script" (AddScriptToExecuteOnDocumentCreated's completion), "navigate",
// "print" (PrintToPdf's completion); {"print_unsuccessful": true}; {"version": ""}
// for a machine without the runtime; {"hold_print": true}: PrintToPdf completes
// only at "release_print"; {"log_file": path}: every record is also appended
// to that file as a line of JSON (for a program run on its own).
#pragma once

extern "C" {
using StandInCommandFn = const char* (*)(const char* json);
// Calls fn(context) once, on the UI thread, when the first navigation has completed.
using StandInWhenLoadedFn = void (*)(void (*fn)(void*), void* context);
}
