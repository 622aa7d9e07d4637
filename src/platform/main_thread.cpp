// Work handed to the main thread or to another GLib context's thread.
#include "platform/main_thread.h"

#include <glib.h>
#include <unistd.h>

namespace tamri::platform {
namespace {

using Work = std::function<void()>;

gboolean run_once(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

void release(gpointer data) { delete static_cast<Work*>(data); }

}  // namespace

bool is_main_thread() { return ::gettid() == ::getpid(); }

void queue_to_context(GMainContext* context, Work fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, new Work(std::move(fn)), release);
  g_source_attach(source, context);
  g_source_unref(source);
}

void run_on_main_thread(Work fn) {
  if (!is_main_thread()) {
    queue_to_context(g_main_context_default(), std::move(fn));
    return;
  }
  // On the main thread itself: in place when it may iterate the context (the usual case,
  // inside the loop or before it runs), queued while some other thread holds it.
  g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT, run_once, new Work(std::move(fn)), release);
}

}  // namespace tamri::platform
