// GLib's log writer for the program.
#include "logging/library_route.h"

#include <glib.h>

#include <atomic>
#include <cstring>
#include <string_view>
#include <optional>
#include <string>

namespace tamri::logging {
namespace {

std::atomic<LibraryRecordWatch> g_watch{nullptr};

GLogWriterOutput write_library_record(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  const auto ours = library_record_level(level);
  if (!ours) return g_log_writer_default(level, fields, count, nullptr);
  std::string_view domain = "glib", message;
  for (gsize i = 0; i < count; ++i) {
    const char* text = fields[i].length < 0 ? static_cast<const char*>(fields[i].value) : nullptr;
    if (!text) continue;
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = text;
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = text;
  }
  // A fatal one (an error, or a critical made fatal) traps right after: the crash hooks
  // put this record on disk before the process ends.
  if (enabled(*ours, domain)) emit(*ours, domain, message, {});
  if (const auto watch = g_watch.load()) watch(domain, level, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

std::optional<Level> library_record_level(int glib_level) {
  if (glib_level & G_LOG_LEVEL_ERROR) return Level::Error;
  if (glib_level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) return Level::Warn;
  if (glib_level & G_LOG_LEVEL_MESSAGE) return Level::Info;
  return std::nullopt;
}

void watch_library_records(LibraryRecordWatch watch) { g_watch.store(watch); }

void route_library_logs() { g_log_set_writer_func(write_library_record, nullptr, nullptr); }

}  // namespace tamri::logging
