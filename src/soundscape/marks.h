// The soundscape marks: which track ids the page has shown as seen and announced as
// new. Stored in "soundscape-marks.json" in the roaming data folder; the lists only grow.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "api/command_error.h"
#include "core/expected.h"
#include "json/json.h"

namespace tamri::soundscape {

class Soundscapes;

struct Marks {
  std::vector<std::string> announced;
  std::vector<std::string> seen;
  friend bool operator==(const Marks&, const Marks&) = default;
};

expected<std::filesystem::path, std::string> marks_path(const Soundscapes& state);

// The file's text: pretty JSON, "announced" first, two-blank indent, LF, no final LF.
std::string marks_text(const Marks& marks);
// Both keys required, each a list of texts; anything else is unreadable.
expected<Marks, std::string> parse_marks(std::string_view text);
// Two empty lists when the file is missing, unreadable or malformed (silently); only a
// regular file of at most 4 MiB is read.
Marks read_marks(const Soundscapes& state);
json::OrderedValue marks_json(const Marks& marks);

// Writes `seeds` as the marks file where there is none yet: where nothing stands at its
// name, or what stands there is no marks file of the user's (moved aside first, as a mark
// moves it). True when written; false where a file is there (read or not, it is the
// user's); an error where it could not be looked at or written.
expected<bool, std::string> seed_marks_file(const Soundscapes& state, const Marks& seeds);

// "soundscape_mark": adds the valid, new ids to the chosen list and writes the file
// when anything was added. The file is read and replaced through one opening of its
// folder. A file there that does not read as marks is kept as "soundscape-marks.json.bad"
// before it is replaced (with a warning; what stands at its name and is no marks file of
// the user's, a FIFO, another user's file, one too long to be read, is moved there
// unread); a file of the user's that is there but is not read (no access, an I/O error,
// the user's own link to where the folder rule refuses), and a call that would make the
// file larger than its reader reads (4 MiB), fail with "soundscape_marks_failed" and write
// nothing. Blocking: the command runs it on the window's thread.
expected<void, api::CommandError> mark_soundscapes(const Soundscapes& state, const std::string& kind,
                                                   const std::vector<std::string>& ids);

}  // namespace tamri::soundscape
