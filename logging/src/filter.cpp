// Parsing of filter directives: "level", "target=level" and "target" alone.
#include "filter.hpp"

#include <algorithm>
#include <array>
#include <expected>

#include <fmt/format.h>

namespace logging::detail {
namespace {

// Turns a comma-separated directive text into thresholds per target prefix plus a default, and
// decides from them whether a record passes. Filter::parse trims the pieces and hands them to
// parse_directive, whose errors become notices instead of stopping the parse. It then orders the
// targeted directives, and Filter::enabled relies on that order because it stops at the first
// match.
std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::optional<LevelFilter> parse_level(std::string_view s) {
  static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> names{{
      {"trace", LevelFilter::trace},
      {"debug", LevelFilter::debug},
      {"info", LevelFilter::info},
      {"warn", LevelFilter::warn},
      {"error", LevelFilter::error},
      {"off", LevelFilter::off},
  }};
  for (const auto& [name, level] : names) {
    // The sizes are compared first because this form of std::equal would read past the end of a
    // shorter name. Only the input is lowered, so the table must stay in lower case.
    if (s.size() == name.size() &&
        std::equal(s.begin(), s.end(), name.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
        })) {
      return level;
    }
  }
  return std::nullopt;
}

// Targets are module-like names; anything else is far more likely a typo than a target.
bool is_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-' || c == ':' || c == '.';
}

std::expected<Directive, std::string> parse_directive(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    // A level word wins over a target of the same name: "info" sets the default, while
    // "info=trace" addresses a target.
    if (auto level = parse_level(text)) return Directive{std::string(), *level};
  }
  const std::string_view target = trim(text.substr(0, eq));
  if (target.empty()) return std::unexpected(std::string("missing target before `=`"));
  if (auto bad = std::ranges::find_if_not(target, is_target_char); bad != target.end()) {
    return std::unexpected(fmt::format("invalid character `{}` in target", *bad));
  }
  if (eq == std::string_view::npos) return Directive{std::string(target), LevelFilter::trace};
  // Only the first "=" splits, so "a=b=c" gives the level text "b=c", which is rejected.
  const std::string_view level_text = trim(text.substr(eq + 1));
  if (level_text.empty()) return std::unexpected(std::string("missing level after `=`"));
  const auto level = parse_level(level_text);
  if (!level) {
    return std::unexpected(fmt::format(
        "unknown level `{}` (expected off, error, warn, info, debug or trace)", level_text));
  }
  return Directive{std::string(target), *level};
}

}  // namespace

Filter Filter::parse(std::string_view text, std::vector<std::string>& notices) {
  Filter filter;
  std::optional<LevelFilter> default_level;
  bool any_valid = false;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view one = trim(text.substr(0, comma));
    if (!one.empty()) {
      if (auto directive = parse_directive(one)) {
        any_valid = true;
        if (!directive->target.empty()) {
          filter.targeted_.push_back(std::move(*directive));
        } else {
          default_level = directive->level;
        }
      } else {
        notices.push_back(fmt::format("ignoring `{}`: {}", one, directive.error()));
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Empty or wholly invalid text falls back to error, but "dirlink=debug" alone leaves the default
  // at off and so silences other targets.
  if (!any_valid) default_level = LevelFilter::error;
  filter.default_level_ = default_level.value_or(LevelFilter::off);

  // Reversed before the stable sort so that of two directives for the same target the
  // later one is found first, as with the default level.
  std::ranges::reverse(filter.targeted_);
  // For "a=info,ab=warn,a=debug" the order becomes ab=warn, a=debug, a=info: target "abc" gets
  // warn, "ac" gets debug.
  std::ranges::stable_sort(filter.targeted_, std::ranges::greater{},
                           [](const Directive& d) { return d.target.size(); });

  filter.max_level_ = filter.default_level_;
  // The smallest value is the most verbose. Overridden duplicates count too, so this is a bound
  // for early rejection, not a verdict.
  for (const auto& d : filter.targeted_) filter.max_level_ = std::min(filter.max_level_, d.level);
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  LevelFilter threshold = default_level_;
  for (const auto& d : targeted_) {
    if (target.starts_with(d.target)) {
      threshold = d.level;
      break;
    }
  }
  // Both enums number trace to error as 0 to 4, and off is 5, which no level reaches.
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(threshold);
}

}  // namespace logging::detail
