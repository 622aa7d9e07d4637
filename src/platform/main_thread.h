// Handing work to the program's main thread (the one that runs the window) from any
// thread, and to a thread that iterates a GLib context of its own.
#pragma once

#include <functional>

typedef struct _GMainContext GMainContext;

namespace tamri::platform {

// True on the process's first thread, the one `main` runs on.
bool is_main_thread();

// Runs `fn` on the thread that iterates `context`, after this call has returned: queued
// as an idle source, never run in place, whichever thread calls and whoever owns the
// context at that moment. Dropped unrun when the context goes first.
void queue_to_context(GMainContext* context, std::function<void()> fn);

// Runs `fn` on the main thread through the default main context: at once when called on
// the main thread, queued otherwise (also before the main loop runs and after it ended,
// when another thread could acquire the context and would run it in place).
void run_on_main_thread(std::function<void()> fn);

}  // namespace tamri::platform
