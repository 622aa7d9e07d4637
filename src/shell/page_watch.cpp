// Logging and recovering the end of the page's process; the page's console in a test build.
#include "shell/page_watch.h"

#include <glib-object.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "logging/log.h"
#include "shell/app_config.h"

namespace tamri::shell {
namespace {

constexpr std::string_view kLogTarget = "tamri_app_lib::shell";
using logging::field;

// Ends closer together than this count as one run of ends.
constexpr std::chrono::seconds kRunSpan{60};
constexpr std::chrono::milliseconds kLongestPause{30'000};
constexpr const char* kStateKey = "tamri-page-process";

struct Watch {
  WebKitWebView* view = nullptr;
  std::optional<std::chrono::steady_clock::time_point> last_end;
  unsigned ends_in_a_row = 0;
  guint reload = 0;  // the pending reload's source

  ~Watch() {
    if (reload) g_source_remove(reload);
  }
};

std::string_view reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "ended by the program";
  }
  return "unknown";
}

gboolean reload_page(gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  watch->reload = 0;
  TLOG_INFO("loading the page again");
  webkit_web_view_load_uri(watch->view, std::string(kEntryUrl).c_str());
  return G_SOURCE_REMOVE;
}

void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  const auto now = std::chrono::steady_clock::now();
  if (watch->last_end && now - *watch->last_end < kRunSpan)
    ++watch->ends_in_a_row;
  else
    watch->ends_in_a_row = 0;
  watch->last_end = now;
  const auto pause = page_reload_pause(watch->ends_in_a_row);
  TLOG_ERROR("the page's process ended", field("reason", reason_text(reason)),
             field("pause_ms", static_cast<std::int64_t>(pause.count())));
  if (watch->reload) g_source_remove(watch->reload);
  watch->reload = g_timeout_add(static_cast<guint>(pause.count()), reload_page, watch);
}

// WebKit judges the page's process unresponsive when it leaves a message unanswered for
// a few seconds (an input event, a script call): a page stuck in a script leaves the
// window showing it unchanged and answering nothing.
void on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  if (webkit_web_view_get_is_web_process_responsive(view))
    TLOG_INFO("the page answers again");
  else
    TLOG_WARN("the page stopped answering");
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  TLOG_DEBUG("page loaded", field("uri", uri ? uri : ""));
}

}  // namespace

std::chrono::milliseconds page_reload_pause(unsigned ends_in_a_row) {
  if (ends_in_a_row == 0) return std::chrono::milliseconds(0);
  const unsigned doublings = std::min(ends_in_a_row - 1, 15u);
  return std::min(std::chrono::milliseconds(1000) * (1u << doublings), kLongestPause);
}

void watch_page(WebKitWebView* view) {
#ifdef TAMRI_TEST_SEAMS
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
#endif
  auto* watch = new Watch;
  watch->view = view;
  // Freed with the view, which ends any pending reload.
  g_object_set_data_full(G_OBJECT(view), kStateKey, watch, [](gpointer data) { delete static_cast<Watch*>(data); });
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), watch);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), nullptr);
}

}  // namespace tamri::shell
