// The log record of the end that a lost display connection brings.
#include "shell/display_loss.h"

#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "logging/fatal_trace.h"
#include "logging/library_route.h"

namespace tamri::shell {
namespace {

constexpr std::string_view kEnd = "the loss of its display connection";

// GTK's handler, which ends the process.
XIOErrorHandler g_toolkit_handler = nullptr;

int on_x11_display_lost(Display* display) {
  const int error = errno;  // the toolkit's handler reads it
  logging::log_fatal_end(kEnd, "display", display ? DisplayString(display) : "");
  errno = error;
  if (g_toolkit_handler) g_toolkit_handler(display);
  // Xlib ends the process when a handler returns; so does this one, as GTK's does.
  ::_exit(1);
}

// The Wayland display's name, taken while it is open.
std::string g_wayland_name;

// GTK's messages (domain "Gdk") when its Wayland connection fails: flushing, reading or
// dispatching the display's events, or a round trip to the compositor. Each is followed at
// once by _exit(1).
bool tells_wayland_loss(std::string_view message) {
  return message.starts_with("Error flushing display: ") ||
         message.starts_with("Error reading events from display: ") ||
         message == "Lost connection to Wayland compositor." ||
         (message.starts_with("Error ") && message.ends_with(" dispatching to Wayland display."));
}

void on_library_record(std::string_view domain, int glib_level, std::string_view message) {
  if (domain != "Gdk" || !(glib_level & G_LOG_LEVEL_MESSAGE) || !tells_wayland_loss(message)) return;
  // The message is queued already (when the filter lets it through): the record of the
  // end puts it on disk first.
  logging::log_fatal_end(kEnd, "display", g_wayland_name);
}

}  // namespace

void trace_display_loss() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  if (GDK_IS_X11_DISPLAY(display)) {
    if (!g_toolkit_handler) g_toolkit_handler = XSetIOErrorHandler(on_x11_display_lost);
  } else if (GDK_IS_WAYLAND_DISPLAY(display)) {
    const char* name = gdk_display_get_name(display);
    g_wayland_name = name ? name : "";
    logging::watch_library_records(on_library_record);
  }
}

}  // namespace tamri::shell
