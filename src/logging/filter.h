// The record filter, fixed at start: a comma-separated list of directives, each a
// bare level ("warn") or a target prefix and a level ("tamri_app=info").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "logging/log.h"

namespace tamri::logging {

inline constexpr std::string_view kDefaultFilter =
    "warn,tamri_app=info,tamri_protocol=info,tamri_firmware=info,tamri_device=info";

class Filter {
 public:
  // Parses directives. Level names are trace, debug, info, warn, error and off, in any
  // case; blanks around a directive and empty directives are ignored. A directive
  // that is neither form, or a text without any directive, fails with a reason.
  static tamri::expected<Filter, std::string> parse(std::string_view text);
  static Filter defaults();

  // A record passes when its level is at least the level of the directive whose
  // target is the longest prefix of the record's target, else of the bare level
  // (none given: nothing passes).
  bool enabled(Level level, std::string_view target) const noexcept;

 private:
  // 0..4 are the levels Trace..Error; 5 lets nothing pass.
  using Threshold = std::uint8_t;
  static constexpr Threshold kOff = 5;
  struct Directive {
    std::string target;
    Threshold threshold;
  };
  std::vector<Directive> directives_;  // longest target first
  Threshold fallback_ = kOff;
  Threshold most_verbose_ = kOff;  // lets most records be refused at once
};

}  // namespace tamri::logging
