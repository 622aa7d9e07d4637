// Filter directives: parsing and the per-record decision.
#include "logging/filter.h"

#include <algorithm>
#include <optional>

#include "core/ascii.h"

namespace tamri::logging {
namespace {

// Turns the filter text into a fallback threshold and a list of target prefixes, then decides
// whether a record passes. parse trims and checks the directives, sorts the list longest target
// first and stores the lowest threshold of all. enabled relies on both: the first prefix that
// matches is the longest one, and a record below the lowest threshold is refused without a search.
std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

std::optional<std::uint8_t> parse_threshold(std::string_view name) {
  // The index is the threshold, so the order must follow the values of Level, with "off" at 5
  // above them: "WARN" gives 3.
  static constexpr std::string_view names[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (std::uint8_t i = 0; i < 6; ++i)
    if (equals_ignoring_ascii_case(name, names[i])) return i;
  return std::nullopt;
}

}  // namespace

tamri::expected<Filter, std::string> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    auto part = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // One past the end stops the loop; a start equal to the size still gets a pass, so "warn,"
    // ends with an empty part that is skipped.
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (part.empty()) continue;
    any = true;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_threshold(part);
      if (!level) return tamri::unexpected("invalid filter directive: " + std::string(part));
      filter.fallback_ = *level;
      continue;
    }
    auto target = trim(part.substr(0, eq));
    auto level = parse_threshold(trim(part.substr(eq + 1)));
    if (target.empty() || !level || target.find_first_of(" \t=[]{}\"") != std::string_view::npos)
      return tamri::unexpected("invalid filter directive: " + std::string(part));
    auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                             [&](const Directive& d) { return d.target == target; });
    if (same != filter.directives_.end())
      same->threshold = *level;  // a later directive for the same target wins
    else
      filter.directives_.push_back({std::string(target), *level});
  }
  if (!any) return tamri::unexpected(std::string("empty filter"));
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  filter.most_verbose_ = filter.fallback_;
  for (const auto& d : filter.directives_) filter.most_verbose_ = std::min(filter.most_verbose_, d.threshold);
  return filter;
}

Filter Filter::defaults() { return *parse(kDefaultFilter); }

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  auto value = static_cast<Threshold>(level);
  if (value < most_verbose_) return false;
  // With "warn,tamri_app=info" the lowest threshold is 2: a debug record (1) stops above, while
  // info (2) passes for "tamri_app_lib::crash", a plain text prefix match, and fails for "glib"
  // against the fallback 3.
  for (const auto& d : directives_)
    if (target.substr(0, d.target.size()) == d.target) return value >= d.threshold;
  return value >= fallback_;
}

}  // namespace tamri::logging
