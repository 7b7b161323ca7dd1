// Handing work to GTK's main loop from any thread. The twin of
// main_thread_win32.hpp.
#pragma once

#include <glib.h>

#include <functional>

namespace corvessa {

// Hands a function to the default main context's loop; safe from any thread,
// never run on the caller's own.
// https://docs.gtk.org/glib/func.idle_add_full.html
inline void post_to_main_loop(std::move_only_function<void()> fn) {
    using Fn = std::move_only_function<void()>;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Fn*>(data))();
            return G_SOURCE_REMOVE;
        },
        new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
}

}  // namespace corvessa
