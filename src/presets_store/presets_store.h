// The user's named equaliser presets, kept as one JSON list in "eq_presets.json" in
// the roaming data folder. The page reads and replaces the whole list; nothing is
// cached between commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/command_error.h"
#include "api/dispatcher.h"
#include "core/expected.h"
#include "json/json.h"
#include "json/read.h"
#include "platform/folders.h"
#include "runtime/mutex.h"

namespace tamri::presets_store {

inline constexpr std::string_view kDefaultModel = "QMX70.2";
inline constexpr std::size_t kMaxPresets = 200;
inline constexpr std::size_t kMaxNameChars = 64;
inline constexpr std::size_t kMaxGains = 16;
inline constexpr float kMaxGainDb = 12.0F;

struct UserPreset {
  std::string id;
  std::string name;
  std::vector<float> gains;  // dB, first band first
  std::int64_t created_at = 0;
  std::string model = std::string(kDefaultModel);

  friend bool operator==(const UserPreset&, const UserPreset&) = default;
};

// The managed state: serialises every access to the file within the process, in the
// order of the calls. The page sends each new list without waiting for the save before
// it, and the file must end with the last call's list: so the calls queue for the lock
// (first come, first served) as they start, and hold it until their file work on the
// blocking pool is done.
class PresetStore {
 public:
  boost::asio::awaitable<runtime::MutexGuard<std::monostate>> lock() { return mutex_.lock(); }

 private:
  runtime::Mutex<> mutex_;
};

// One preset from an object (exact keys, others ignored) or a positional array of 3
// to 5 values. A gain beyond the float range reads as an infinity (validation then
// refuses it); "createdAt" must be a plain 64-bit integer; "model" absent, null or ""
// gives "QMX70.2".
expected<UserPreset, json::Error> read_preset(const json::Value& value);

// {"id", "name", "gains", "createdAt", "model"}; each gain as the shortest text of its
// float (whole numbers with ".0"), a non-finite gain as null.
json::OrderedValue write_preset(const UserPreset& preset);
json::OrderedValue write_presets(const std::vector<UserPreset>& presets);
// The file's text: pretty with two-space indentation, no final line feed; "[]" when empty.
std::string presets_file_text(const std::vector<UserPreset>& presets);

// The reason text of the first rule the list breaks, or none.
std::optional<std::string> validate_presets(const std::vector<UserPreset>& presets);

// Never fails: a missing, unreadable or malformed file reads as an empty list; a file
// that is not JSON is moved to "eq_presets.json.bad". Only a regular file of at most
// 4 MiB is read.
std::vector<UserPreset> load_presets(const std::filesystem::path& path);

// Writes the list through "eq_presets.json.tmp" (flushed to disk) and a rename, the
// folder and the file for their owner alone. An existing file that does not read as a
// preset list is first copied to "eq_presets.json.bad" (moved there unread when it is
// no regular file or too large); when that fails nothing is replaced.
expected<void, std::error_code> save_presets(const std::filesystem::path& path, const std::vector<UserPreset>& presets);

// "eq_presets.json" in the roaming data folder; "internal" when the folder is unknown.
expected<std::filesystem::path, api::CommandError> presets_path(const platform::Folders& folders,
                                                                std::string_view command);

// "eq_presets_get" and "eq_presets_set".
void register_commands(api::Dispatcher& dispatcher, std::shared_ptr<const platform::Folders> folders);

}  // namespace tamri::presets_store

template <>
struct tamri::json::Reader<tamri::presets_store::UserPreset> {
  static expected<tamri::presets_store::UserPreset, Error> read(const Value& v) {
    return tamri::presets_store::read_preset(v);
  }
};
