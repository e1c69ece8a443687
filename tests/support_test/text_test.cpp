// The text helpers the tests compare program output with.
#include "testsupport/text.hpp"

#include <gtest/gtest.h>

#include "testsupport/harness_error.hpp"

namespace testsupport {
namespace {

using Lines = std::vector<std::string>;

// Checks the text helpers on short literals whose results can be read off directly. The cases lean
// towards the edges: empty input, a missing final line feed, timestamps one digit short, terminal
// escapes around a timestamp, and incomplete hex pairs.
TEST(Text, SplitLinesAndWords) {
  EXPECT_EQ(split_lines(""), Lines{});
  EXPECT_EQ(split_lines("a\n\nb\n"), (Lines{"a", "", "b"}));
  EXPECT_EQ(split_lines("a\nb"), (Lines{"a", "b"}));
  EXPECT_EQ(words("  ssh-ed25519 AAAA\tc d\n"), (Lines{"ssh-ed25519", "AAAA", "c", "d"}));
}

TEST(Text, TimestampsOfRecords) {
  const std::string ts = "2024-01-02T03:04:05.123456Z";
  EXPECT_TRUE(is_record(ts + " ERROR velmora: x"));
  // A timestamp alone is no record: a space has to follow it.
  EXPECT_FALSE(is_record(ts));
  EXPECT_FALSE(is_record("2024-01-02T03:04:05.12345Z ERROR velmora: x"));
  // The escape takes position 0, where is_record looks for the timestamp. mask_timestamps searches
  // every position, so it still masks such a line below.
  EXPECT_FALSE(is_record("\x1b[2m" + ts + "\x1b[0m ERROR"));

  struct Case {
    std::string text;
    std::string masked;
  };
  const Case cases[] = {
      {ts + " ERROR a\n" + ts + "  INFO b\nkey line\n", "<ts> ERROR a\n<ts>  INFO b\nkey line\n"},
      // Styled lines keep their escapes around the mask.
      {"\x1b[2m" + ts + "\x1b[0m \x1b[31mERROR\x1b[0m", "\x1b[2m<ts>\x1b[0m \x1b[31mERROR\x1b[0m"},
      // One digit short is no timestamp.
      {"2024-01-02T03:04:05.12345Z", "2024-01-02T03:04:05.12345Z"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // No mask is passed, so this also pins the default, <ts>.
    EXPECT_EQ(mask_timestamps(c.text), c.masked) << c.text;
  }
  EXPECT_EQ(mask_timestamps(ts + " ERROR a", "TS"), "TS ERROR a");
}

TEST(Text, Hex) {
  EXPECT_EQ(hex("30 0c 02 01 Ff"), (std::vector<std::uint8_t>{0x30, 0x0c, 0x02, 0x01, 0xff}));
  EXPECT_EQ(hex(""), std::vector<std::uint8_t>{});
  // The second pair lacks a digit here; below, g is no hex digit.
  EXPECT_THROW(hex("30 0"), HarnessError);
  EXPECT_THROW(hex("3g"), HarnessError);
}

}  // namespace
}  // namespace testsupport
