// The log filter: directives parsed from the filter variable and the verdict for a record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"

namespace logging::detail {

// A level threshold; `off` lets nothing through.
enum class LevelFilter : std::uint8_t { trace, debug, info, warn, error, off };

struct Directive {
  std::string target;  // empty: the level for every target no other directive names
  LevelFilter level;
};

class Filter {
 public:
  // Parses comma-separated directives. Each invalid directive adds the line
  // "ignoring `{directive}`: {reason}" to `notices` and is skipped; with no valid directive
  // the filter is "error".
  static Filter parse(std::string_view text, std::vector<std::string>& notices);

  bool enabled(Level level, std::string_view target) const;

  // The most verbose level any directive lets through.
  LevelFilter max_level() const { return max_level_; }

 private:
  // Targeted directives, longest target first, so the first prefix match wins.
  std::vector<Directive> targeted_;
  LevelFilter default_level_ = LevelFilter::off;
  LevelFilter max_level_ = LevelFilter::off;
};

}  // namespace logging::detail
