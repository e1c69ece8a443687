// Filter directives: levels, targets with and without levels, longest target, notices.
#include "filter.hpp"

#include <gtest/gtest.h>

namespace {

using logging::Level;
using logging::detail::Filter;

// Parses directive texts with Filter::parse and asks the resulting filter about single pairs of
// level and target. A Case joins the text with the notices parsing should give and the Probes to
// try on the filter. Where a row probes neighbouring levels, it fixes the threshold from both
// sides. The second test checks max_level, the one figure that sums up all directives of a filter.
struct Probe {
  Level level;
  std::string_view target;
  bool passes;
};

struct Case {
  std::string_view filter;
  // Compared whole and in order. A rejected directive does not stop the others: velmora=loud,info
  // gives one notice and still applies info.
  std::vector<std::string> notices;
  std::vector<Probe> probes;
};

// In the row dir=error,dirlink=trace,warn the target dirmodel starts with dir but not with
// dirlink, so it is held to error although the default is warn. Level names are read in either
// case, and blanks around a name or the equals sign do not count.
TEST(Filter, Directives) {
  const Case cases[] = {
      {"", {}, {{Level::error, "velmora", true}, {Level::warn, "velmora", false}}},
      {",, ,", {}, {{Level::error, "x", true}, {Level::warn, "x", false}}},
      {"info",
       {},
       {{Level::info, "tarvish", true}, {Level::debug, "tarvish", false}, {Level::warn, "x", true}}},
      {"DeBuG", {}, {{Level::debug, "dirlink", true}, {Level::trace, "dirlink", false}}},
      {"off", {}, {{Level::error, "velmora", false}}},
      // A target named alone enables every level for it, and nothing else is added.
      {"velmora",
       {},
       {{Level::trace, "velmora", true}, {Level::error, "dirlink", false}}},
      {"velmora=debug",
       {},
       {{Level::debug, "velmora", true},
        {Level::trace, "velmora", false},
        {Level::error, "dirlink", false}}},
      // Prefix match on the record's target; the longest matching target wins.
      {"dir=error,dirlink=trace,warn",
       {},
       {{Level::trace, "dirlink", true},
        {Level::trace, "dirlink::tls", true},
        {Level::warn, "dirmodel", false},
        {Level::error, "dirmodel", true},
        {Level::warn, "ostrel", true},
        {Level::info, "ostrel", false}}},
      {"dirlink=trace,dir=error", {}, {{Level::trace, "dirlink", true}}},
      // Of two directives for the same target, or two default levels, the later applies.
      {"x=info,x=error,debug,warn",
       {},
       {{Level::warn, "x", false}, {Level::error, "x", true}, {Level::info, "y", false}}},
      {" info , dirlink = debug ", {}, {{Level::debug, "dirlink", true}, {Level::info, "a", true}}},
      {"velmora=off,info", {}, {{Level::error, "velmora", false}, {Level::info, "ostrel", true}}},
      {"velmora=loud,info",
       {"ignoring `velmora=loud`: unknown level `loud` (expected off, error, warn, info, debug "
        "or trace)"},
       {{Level::info, "velmora", true}, {Level::debug, "velmora", false}}},
      // Every directive invalid: the default "error".
      {"=debug,velmora=,a b,x[y]",
       {"ignoring `=debug`: missing target before `=`",
        "ignoring `velmora=`: missing level after `=`",
        "ignoring `a b`: invalid character ` ` in target",
        "ignoring `x[y]`: invalid character `[` in target"},
       {{Level::error, "velmora", true}, {Level::warn, "velmora", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    // Fresh for each row, so notices from an earlier one cannot reach this comparison.
    std::vector<std::string> notices;
    const Filter filter = Filter::parse(c.filter, notices);
    EXPECT_EQ(notices, c.notices);
    for (const auto& p : c.probes) {
      SCOPED_TRACE(fmt::format("level {} target {}", static_cast<int>(p.level), p.target));
      EXPECT_EQ(filter.enabled(p.level, p.target), p.passes);
    }
  }
}

// The result covers the default level and the targets together: warn,dirlink=debug gives debug
// although only dirlink reaches it. A target without a level counts as trace.
TEST(Filter, MaxLevelIsTheMostVerboseEnabled) {
  using logging::detail::LevelFilter;
  std::vector<std::string> notices;
  EXPECT_EQ(Filter::parse("", notices).max_level(), LevelFilter::error);
  EXPECT_EQ(Filter::parse("off", notices).max_level(), LevelFilter::off);
  EXPECT_EQ(Filter::parse("warn,dirlink=debug", notices).max_level(), LevelFilter::debug);
  EXPECT_EQ(Filter::parse("velmora", notices).max_level(), LevelFilter::trace);
}

}  // namespace
