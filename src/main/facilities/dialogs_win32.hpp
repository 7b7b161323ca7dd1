// The native dialogs on Windows: the common item dialogs for opening and
// saving, and a message box, all owned by the main window.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "main/facilities/dialogs.hpp"
#include "main/toolkit/main_thread_win32.hpp"

namespace corvessa {

// owner gives the main window (it exists only after start-up). Each dialog is
// shown from post, outside the web view's event handler that asked for it,
// because a dialog runs its own message loop.
std::unique_ptr<NativeDialogs> make_win32_dialogs(std::function<HWND()> owner,
                                                  win32::PostToMain post,
                                                  std::string message_title);

// The close question of a window closed during a conversion, owned by owner
// and modal to it: true when the user chose to stop and close, false to keep
// converting (also when the dialog is dismissed or cannot be shown).
// still_running, when given, is asked on the dialog's ticks: once it answers
// false the dialog closes itself with "stop and close".
bool ask_stop_conversion(HWND owner, const std::string& title, std::function<bool()> still_running = {});

}  // namespace corvessa
