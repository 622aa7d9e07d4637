// Reading and writing the soundscape marks file.
#include "soundscape/marks.h"

#include <cstddef>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "json/read.h"
#include "platform/durable_file.h"
#include "soundscape/catalog.h"
#include "soundscape/soundscapes.h"
#include "soundscape/storage.h"

namespace tamri::soundscape {
namespace {

constexpr std::string_view kMarkCommand = "soundscape_mark";
// Two lists of track ids: a few kilobytes for every track a manifest has ever had.
constexpr std::size_t kMaxMarksFileBytes = 4 * 1024 * 1024;

// Each "soundscape_mark" is one read-modify-write of the whole file; two at once would
// lose one another's ids.
std::mutex& marks_write_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

expected<std::filesystem::path, std::string> marks_path(const Soundscapes& state) {
  auto roaming = state.folders().roaming_data();
  if (!roaming) return unexpected(roaming.error());
  return *roaming / "soundscape-marks.json";
}

json::OrderedValue marks_json(const Marks& marks) {
  json::OrderedValue out = json::OrderedValue::object();
  out["announced"] = marks.announced;
  out["seen"] = marks.seen;
  return out;
}

std::string marks_text(const Marks& marks) { return json::dump_pretty(marks_json(marks)); }

expected<Marks, std::string> parse_marks(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return unexpected(std::move(document).error().message);
  Marks marks;
  auto read = json::read_record(*document, "struct Marks",
                                {json::field("announced", marks.announced), json::field("seen", marks.seen)});
  if (!read) return unexpected(std::move(read).error().message);
  return marks;
}

Marks read_marks(const Soundscapes& state) {
  auto path = marks_path(state);
  if (!path) return {};
  std::string text;
  std::error_code error;
  if (platform::read_whole_file(*path, kMaxMarksFileBytes, text, error) != platform::ReadOutcome::Read) return {};
  auto marks = parse_marks(text);
  return marks ? std::move(*marks) : Marks{};
}

expected<void, api::CommandError> mark_soundscapes(const Soundscapes& state, const std::string& kind,
                                                   const std::vector<std::string>& ids) {
  std::lock_guard lock(marks_write_mutex());
  Marks marks = read_marks(state);
  std::vector<std::string>* list = nullptr;
  if (kind == "seen")
    list = &marks.seen;
  else if (kind == "announced")
    list = &marks.announced;
  else
    return unexpected(api::log_command_failure(kMarkCommand, "invalid_argument", "kind: " + kind));

  // One pass over the list and one over the ids: each id is looked up in a set of those
  // the list holds, so that a call with many ids takes time in proportion to them. The
  // set views the list's texts (no room is made after it is built, so they stay put) and
  // the call's own.
  list->reserve(list->size() + ids.size());
  std::unordered_set<std::string_view> held(list->begin(), list->end());
  bool added = false;
  for (const auto& id : ids) {
    if (!valid_track_id(id) || !held.insert(id).second) continue;
    list->push_back(id);
    added = true;
  }
  if (!added) return {};

  auto path = marks_path(state);
  if (!path) return unexpected(api::log_command_failure(kMarkCommand, "soundscape_marks_failed", path.error()));
  // A file that its reader would refuse would read back as no marks at all, and the next
  // call would write only its own ids over it: the call that would grow the marks past
  // the bound is refused, and the stored marks stay as they are.
  const std::string text = marks_text(marks);
  if (text.size() > kMaxMarksFileBytes)
    return unexpected(api::log_command_failure(
        kMarkCommand, "soundscape_marks_failed",
        fmt::format("the marks would take {} bytes, more than {} bytes", text.size(), kMaxMarksFileBytes)));
  if (auto written = write_file_atomic(*path, text); !written)
    return unexpected(api::command_error_from_io(kMarkCommand, "soundscape_marks_failed", written.error()));
  return {};
}

}  // namespace tamri::soundscape
