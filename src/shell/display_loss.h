// The program's end when its display goes away.
#pragma once

namespace tamri::shell {

// Once GTK has opened its display. When the connection to the display is lost (the X
// server or the Wayland compositor ended, or the connection was cut), GTK ends the process
// at once, without exit handlers: on X11 without a word, on Wayland right after a message.
// From this call on, that end first leaves the log record of an abnormal end, naming the
// display; GTK then ends the process as before. Other displays are left as they are.
void trace_display_loss();

}  // namespace tamri::shell
