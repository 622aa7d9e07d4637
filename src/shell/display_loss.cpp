// The log record of the end that a lost X11 display connection brings.
#include "shell/display_loss.h"

#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <cerrno>

#include "crash/fatal_trace.h"

namespace tamri::shell {
namespace {

// GTK's handler, which ends the process.
XIOErrorHandler g_toolkit_handler = nullptr;

int on_display_lost(Display* display) {
  const int error = errno;  // the toolkit's handler reads it
  crash::log_fatal_end("the loss of its display connection", "display", display ? DisplayString(display) : "");
  errno = error;
  if (g_toolkit_handler) g_toolkit_handler(display);
  // Xlib ends the process when a handler returns; so does this one, as GTK's does.
  ::_exit(1);
}

}  // namespace

void trace_display_loss() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display) || g_toolkit_handler) return;
  g_toolkit_handler = XSetIOErrorHandler(on_display_lost);
}

}  // namespace tamri::shell
