// What the window watches of its page.
//
// The page's own process: when it ends (it crashed, the system ended it
// for its memory, or another program killed it), the window stays but shows nothing and
// answers nothing; the program itself runs on. The end is logged, and the page is loaded
// again: at once the first time, then after a pause that doubles (up to half a minute)
// while the process keeps ending within a minute of its last end, so that a page that
// ends its process at every load does not keep the machine busy.
//
// A page that stops answering (it leaves an input event or a call unanswered for a few
// seconds: a script stuck in a loop) is logged, and so is its answer when it comes; it is
// left to finish what it does.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>

namespace tamri::shell {

// Each finished load is a DEBUG record. The page's console: a test build writes its messages to standard output, where the
// end-to-end tests keep them with the program's other output.
//
// Watches `view` for as long as it exists.
void watch_page(WebKitWebView* view);

// The pause before loading the page again after its process ended, given how many ends
// came before this one in a row (each within a minute of the one before).
std::chrono::milliseconds page_reload_pause(unsigned ends_in_a_row);

}  // namespace tamri::shell
