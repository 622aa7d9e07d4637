// The records that libraries write through GLib's log (GLib, GIO, GTK, WebKit) go into
// the program's own log, under the library's log domain as their target.
#pragma once

#include <optional>
#include <string_view>

#include "logging/log.h"

namespace tamri::logging {

// Installs the process's GLib log writer: warnings, criticals and errors become WARN or
// ERROR records of the sink, messages INFO records; debug and info messages keep GLib's
// default output (shown only when G_MESSAGES_DEBUG asks for them). Called by init_logging
// once its sink is installed; the writer can be set only once per process.
void route_library_logs();

// Something that must see a library's record as it is written: `watch` is called with
// each record the writer takes, after the log's queue has it (when the filter lets it
// through), on the thread that wrote it.
// One watch per process; nullptr removes it.
using LibraryRecordWatch = void (*)(std::string_view domain, int glib_level, std::string_view message);
void watch_library_records(LibraryRecordWatch watch);

// The level a GLib record gets in the program's log, or nothing for one left to GLib.
std::optional<Level> library_record_level(int glib_level);

}  // namespace tamri::logging
