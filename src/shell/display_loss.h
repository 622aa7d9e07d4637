// The program's end when its X11 display goes away.
#pragma once

namespace tamri::shell {

// Once GTK has opened its display: on X11, GTK ends the process at once when the
// connection to the display is lost (the X server ended, or the connection was cut),
// without exit handlers and without a word. From this call on, that end first leaves the
// log record of an abnormal end, naming the display; GTK's own handler then ends the
// process as before. Other displays are left as they are.
void trace_display_loss();

}  // namespace tamri::shell
