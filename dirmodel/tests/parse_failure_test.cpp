// Text form of ParseFailure: summary line, expected items, labels, colours and placement.
#include "dirmodel/parse_failure.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dirmodel/dn.hpp"

namespace dirmodel {
namespace {

// Checks the printed report of a parse failure down to blanks and terminal colour codes. Most
// reports come from handing a malformed DN to the real parser; the rest are built by hand to reach
// item kinds and error lists that the DN cases do not produce. The two full reports fix the
// layout, and the later tests search for single lines within it.
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kGrey = "\x1b[90m";

// The check is EXPECT because gtest's fatal ASSERT macros need a function returning void. The
// conditional below then avoids reading an error from an accepted DN.
std::string report_of(std::string input) {
  auto dn = DistinguishedName::try_from(std::move(input));
  EXPECT_FALSE(dn.has_value());
  return dn ? std::string() : fmt::format("{}", dn.error());
}

std::string g(std::string_view s) { return fmt::format("{}{}{}", kGrey, s, kReset); }

TEST(ParseFailureTest, CustomMessageReport) {
  // The error sits at offset 5, after the comma, and columns count from one, hence 1:6. A custom
  // message appears only on the last, yellow line; the summary and the red label say that the
  // input ended.
  const std::string expected =
      "[03] Error: While parsing distinguished name: Unexpected end of input while parsing [], expected end of input\n" +
      fmt::format(" {} 1:6\n", g("-->")) + fmt::format("  {}\n", g("|")) + fmt::format("{} cn=a,\n", g("1 |")) +
      fmt::format("  {}      {}^{}\n", g("|"), kRed, kReset) +
      fmt::format("  {}      {}|-{} Unexpected end of input\n", g("|"), kRed, kReset) +
      fmt::format("  {}      {}`-{} {}IllegalRootNode{}\n", g("|"), kYellow, kReset, kYellow, kReset);
  EXPECT_EQ(report_of("cn=a,"), expected);
}

TEST(ParseFailureTest, UnexpectedTokenReport) {
  // Offset 4 becomes column 5, and the caret follows one separating blank plus four columns. The
  // found character is repeated in red after the label.
  const std::string expected =
      "[03] Error: While parsing distinguished name: Unexpected token while parsing [], expected something else, "
      "'\\', '+', ',', end of input\n" +
      fmt::format(" {} 1:5\n", g("-->")) + fmt::format("  {}\n", g("|")) + fmt::format("{} cn=a<b\n", g("1 |")) +
      fmt::format("  {}     {}^{}\n", g("|"), kRed, kReset) +
      fmt::format("  {}     {}`-{} Unexpected token {}<{}\n", g("|"), kRed, kReset, kRed, kReset);
  EXPECT_EQ(report_of("cn=a<b"), expected);
}

// Spans are byte offsets; the marker is placed by characters (a tab counts four).
TEST(ParseFailureTest, PlacesMarkersByCharacters) {
  const struct {
    std::string input;
    std::string_view position;
    std::string_view marker_indent;
  } cases[] = {
      {"cn=\u00e9\u00e9<", "1:6", "     "},
      {"cn=\u65e5<", "1:5", "    "},
      {"cn=\t<", "1:5", "       "},
      {"cn=a\xff", "1:5", "    "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string report = report_of(c.input);
    // The blank before and the newline after the position keep 1:5 from matching inside a longer
    // number.
    EXPECT_NE(report.find(fmt::format(" {}\n", c.position)), std::string::npos) << report;
    EXPECT_NE(report.find(fmt::format("{} {}{}^{}\n", g("|"), c.marker_indent, kRed, kReset)), std::string::npos)
        << report;
  }
}

TEST(ParseFailureTest, ShowsTheLineHoldingTheSpan) {
  // A newline is an ordinary value character, so parsing goes on to '<' in the second line. The
  // column restarts there, giving 7.
  const std::string report = report_of("cn=a\nb,ou=x<y\nz");
  EXPECT_NE(report.find(fmt::format(" {} 2:7\n", g("-->"))), std::string::npos) << report;
  EXPECT_NE(report.find(fmt::format("{} b,ou=x<y\n", g("2 |"))), std::string::npos) << report;
}

ParseError error_at(std::size_t at, ParseErrorReason reason) { return ParseError{Span{at, at + 1}, std::move(reason), {}}; }

TEST(ParseFailureTest, ListsEveryKindOfExpectedItem) {
  // Characters and identifiers are quoted, the other kinds are not, and the list keeps the order
  // given here.
  ParseErrorReason::ExpectedFound reason{
      {ExpectedItem::Char{U'\u00e9'}, ExpectedItem::Label{"digit"}, ExpectedItem::Identifier{"name"},
       ExpectedItem::Any{}, ExpectedItem::SomethingElse{}, ExpectedItem::EndOfInput{}},
      U'x'};
  const ParseFailure f{"thing", "x", {error_at(0, reason)}};
  EXPECT_NE(fmt::format("{}", f).find("While parsing thing: Unexpected token while parsing [], expected '\u00e9', "
                                      "digit, 'name', any, something else, end of input\n"),
            std::string::npos);
}

TEST(ParseFailureTest, RendersOneReportPerError) {
  EXPECT_EQ(fmt::format("{}", ParseFailure{"thing", "ab", {}}), "");

  const ParseError first = error_at(0, ParseErrorReason::ExpectedFound{{ExpectedItem::Char{U'z'}}, U'a'});
  const ParseError second = error_at(1, ParseErrorReason::Custom{"Nope"});
  // Reports are joined without a separator or shared heading, so each must read the same alone as
  // in a list.
  const std::string one = fmt::format("{}", ParseFailure{"thing", "ab", {first}});
  const std::string two = fmt::format("{}", ParseFailure{"thing", "ab", {second}});
  EXPECT_EQ(fmt::format("{}", ParseFailure{"thing", "ab", {first, second}}), one + two);
  EXPECT_TRUE(one.starts_with("[03] Error: While parsing thing: Unexpected token while parsing [], expected 'z'\n"));
  EXPECT_TRUE(
      two.starts_with("[03] Error: While parsing thing: Unexpected end of input while parsing [], expected end of input\n"));
  EXPECT_NE(two.find(fmt::format("{}Nope{}\n", kYellow, kReset)), std::string::npos);
}

}  // namespace
}  // namespace dirmodel
