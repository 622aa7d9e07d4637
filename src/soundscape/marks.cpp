// Reading and writing the soundscape marks file.
#include "soundscape/marks.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "core/expected.h"
#include "json/read.h"
#include "logging/log.h"
#include "logging/moved_aside.h"
#include "platform/durable_file.h"
#include "platform/private_files.h"
#include "platform/set_aside.h"
#include "soundscape/catalog.h"
#include "soundscape/soundscapes.h"
#include "soundscape/storage.h"

namespace tamri::soundscape {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "tamri_app_lib::soundscape";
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
  return TAMRI_TRY(state.folders().roaming_data()) / "soundscape-marks.json";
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

namespace {

// The marks file as one mark found it, read through the folder the mark then saves in:
// the save replaces the very file the read found, and a folder swapped for another
// between the two leads the save nowhere else.
struct StoredMarks {
  platform::StoreRead read;
  Marks marks;  // none when the file does not read as marks
};

StoredMarks read_stored_marks(const platform::OpenedFolder& folder, const std::string& name) {
  StoredMarks stored;
  auto& read = stored.read;
  read.outcome = platform::read_whole_file(folder, name, kMaxMarksFileBytes, read.bytes, read.error);
  if (read.outcome != platform::ReadOutcome::Read) return stored;
  auto marks = parse_marks(read.bytes);
  read.readable = marks.has_value();
  if (marks) stored.marks = std::move(*marks);
  return stored;
}

// Replaces the marks file with `text`. A file there that does not read as marks (a hand
// edit gone wrong, one too long to be read), or what stands at its name and is no marks
// file (a FIFO, another user's file), is kept beside it as "soundscape-marks.json.bad"
// first, as the settings and the presets are, so that nothing it held is lost without a
// trace; when it cannot be kept, nothing is replaced.
expected<void, std::string> save_marks(const platform::OpenedFolder& folder, const fs::path& path,
                                       const StoredMarks& stored, std::string_view text) {
  const std::string name = path.filename().string();
  const std::string bad = name + ".bad";
  platform::KeptNotices told;
  told.unreadable = [&](bool moved) {
    TLOG_WARN("soundscape marks file unreadable", logging::display("path", path.string()),
              logging::display(moved ? "moved_to" : "copied_to", (folder / bad).string()));
  };
  told.leftover = [](const platform::MovedAside& moved) { logging::warn_moved_aside(kLogTarget, moved); };
  auto kept = platform::keep_before_save(folder, name, stored.read, bad, told);
  if (!kept) return unexpected("cannot keep " + path.string() + " as " + bad + ": " + kept.error().message());
  return write_file_atomic(folder, name, text);
}

// The marks file's folder, opened (made when missing) for a read-modify-write of the
// file; a refused folder's text names that folder.
expected<platform::OpenedFolder, std::string> open_marks_folder(const fs::path& parent) {
  auto folder = platform::open_private_folder(parent);
  if (folder) return std::move(*folder);
  if (platform::refusal_of(folder.error()) == platform::FileRefusal::Folder) return unexpected(folder.error().message());
  return unexpected("cannot create " + parent.string() + ": " + folder.error().message());
}

}  // namespace

Marks read_marks(const Soundscapes& state) {
  auto path = marks_path(state);
  if (!path) return {};
  auto folder = platform::open_private_folder(path->parent_path(), platform::Make::No);
  if (!folder) return {};
  return read_stored_marks(*folder, path->filename().string()).marks;
}

expected<bool, std::string> seed_marks_file(const Soundscapes& state, const Marks& seeds) {
  std::lock_guard lock(marks_write_mutex());
  const fs::path path = TAMRI_TRY(marks_path(state));
  const platform::OpenedFolder folder = TAMRI_TRY(open_marks_folder(path.parent_path()));
  StoredMarks stored = read_stored_marks(folder, path.filename().string());
  // Marks there, or a file of the user's too long to be read (theirs to mend), are never
  // replaced by the seeds. What is no marks file at all goes aside (save_marks).
  const platform::StoreRead& read = stored.read;
  if (read.outcome == platform::ReadOutcome::Read ||
      (read.outcome == platform::ReadOutcome::Refused &&
       platform::refusal_of(read.error) == platform::FileRefusal::TooLarge))
    return false;
  if (auto may = platform::save_may_replace(read); !may)
    return unexpected("cannot read " + path.string() + ": " + may.error().message());
  TAMRI_TRY(save_marks(folder, path, stored, marks_text(seeds)));
  return true;
}

expected<void, api::CommandError> mark_soundscapes(const Soundscapes& state, const std::string& kind,
                                                   const std::vector<std::string>& ids) {
  if (kind != "seen" && kind != "announced")
    return unexpected(api::log_command_failure(kMarkCommand, "invalid_argument", "kind: " + kind));
  // Ids that break the rule are dropped: a call with none left adds nothing, and neither
  // reads nor writes the file.
  if (std::none_of(ids.begin(), ids.end(), [](const std::string& id) { return valid_track_id(id); })) return {};

  std::lock_guard lock(marks_write_mutex());
  auto path = marks_path(state);
  if (!path) return unexpected(api::log_command_failure(kMarkCommand, "soundscape_marks_failed", path.error()));
  auto folder = open_marks_folder(path->parent_path());
  if (!folder) return unexpected(api::command_error_from_io(kMarkCommand, "soundscape_marks_failed", folder.error()));
  StoredMarks stored = read_stored_marks(*folder, path->filename().string());
  // A file of the user's that is there but was not read (no access, an I/O error, the
  // user's own link to where the folder rule refuses) may hold every mark: this call's ids
  // alone never replace it. What is no marks file of theirs at all (another user's file, a
  // FIFO) holds none, and goes aside below.
  if (auto may = platform::save_may_replace(stored.read); !may)
    return unexpected(api::command_error_from_io(kMarkCommand, "soundscape_marks_failed",
                                                 "cannot read " + path->string() + ": " + may.error().message()));
  std::vector<std::string>& list = kind == "seen" ? stored.marks.seen : stored.marks.announced;

  // One pass over the list and one over the ids: each id is looked up in a set of those
  // the list holds, so that a call with many ids takes time in proportion to them. The
  // set views the list's texts (no room is made after it is built, so they stay put) and
  // the call's own.
  list.reserve(list.size() + ids.size());
  std::unordered_set<std::string_view> held(list.begin(), list.end());
  bool added = false;
  for (const auto& id : ids) {
    if (!valid_track_id(id) || !held.insert(id).second) continue;
    list.push_back(id);
    added = true;
  }
  if (!added) return {};

  // A file that its reader would refuse would read back as no marks at all, and the next
  // call would write only its own ids over it: the call that would grow the marks past
  // the bound is refused, and the stored marks stay as they are.
  const std::string text = marks_text(stored.marks);
  if (text.size() > kMaxMarksFileBytes)
    return unexpected(api::log_command_failure(
        kMarkCommand, "soundscape_marks_failed",
        fmt::format("the marks would take {} bytes, more than {} bytes", text.size(), kMaxMarksFileBytes)));
  if (auto written = save_marks(*folder, *path, stored, text); !written)
    return unexpected(api::command_error_from_io(kMarkCommand, "soundscape_marks_failed", written.error()));
  return {};
}

}  // namespace tamri::soundscape
