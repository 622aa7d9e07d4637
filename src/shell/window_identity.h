// The program's identity on the desktop. Its windows carry the application id
// "com.tamri.desktop" (X11's WM_CLASS, Wayland's app id), by which the desktop ties
// them to the program's desktop entry, and the program's icon in every size, so that
// the title bar, the task switcher and the dock show it wherever the program runs from,
// installed or not.
#pragma once

#include <string>

#include <gtk/gtk.h>

#include "core/expected.h"

namespace tamri::shell {

// The program's name: before GTK opens the display.
void set_program_identity();

// The class of every window made from now on: once GTK has started (it sets a class of
// its own as it starts), before the first window.
void set_window_class();

// The icon of `window` and of every window made from now on. It may come after the
// window is shown: the desktop takes a changed icon as it takes the first. Fails, with
// what could not be read, when an icon is not a picture.
expected<void, std::string> set_window_icon(GtkWindow* window);

}  // namespace tamri::shell
