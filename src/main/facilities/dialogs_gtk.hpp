// GTK implementation of the native dialogs.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "main/facilities/dialogs.hpp"

namespace corvessa {

// parent gives the window the dialogs belong to (it exists only after start-up).
std::unique_ptr<NativeDialogs> make_gtk_dialogs(std::function<GtkWindow*()> parent,
                                                std::string message_title);

}  // namespace corvessa
