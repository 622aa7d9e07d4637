// Reading and ordering the board file.
#include "leaderboard/board.h"

#include <algorithm>

#include "core/expected.h"
#include "core/utf8.h"
#include "json/read.h"

namespace tamri::json {
// Parses board text into a JSON value, fills entries from it through this Reader, then filters,
// sorts and cuts them to the ranked list. board_json goes the other way and writes the same three
// keys.
template <>
struct Reader<leaderboard::Entry> {
  static expected<leaderboard::Entry, Error> read(const Value& v) {
    leaderboard::Entry out;
    TAMRI_TRY(read_record(v, "struct Entry",
                          {field("name", out.name), field("ms", out.ms), field_or_default("at", out.at)}));
    return out;
  }
};
}  // namespace tamri::json

namespace tamri::leaderboard {

expected<std::vector<Entry>, std::string> parse_board(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return unexpected(std::move(parsed).error().message);
  std::vector<Entry> entries;
  auto read = json::read_record(*parsed, "struct BoardFile", {json::field_or_default("entries", entries)});
  if (!read) return unexpected(std::move(read).error().message);
  // Filtering before the cut keeps a blank name or a time of 0 from using up a place.
  std::erase_if(entries, [](const Entry& e) { return trim_unicode_whitespace(e.name).empty() || e.ms < 1; });
  // std::string compares as unsigned bytes, a prefix first.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // 900 ms comes before 1200 ms whatever `at` holds; only equal times compare it.
    if (a.ms != b.ms) return a.ms < b.ms;
    return a.at < b.at;
  });
  // After the sort this drops the slowest: 130 entries lose their last 30.
  if (entries.size() > kBoardSize) entries.resize(kBoardSize);
  return entries;
}

json::OrderedValue board_json(const std::vector<Entry>& entries) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& e : entries) {
    json::OrderedValue entry = json::OrderedValue::object();
    entry["name"] = e.name;
    entry["ms"] = e.ms;
    entry["at"] = e.at;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tamri::leaderboard
