/*
 * Checks common::base64_encode against a table of byte sequences and their padded text.
 */
#include "common/base64.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::string out;
  };
  // The input lengths reach all three padding outcomes. 0xfb 0xff 0xbf splits into the sextets 62,
  // 63, 62, 63, so both + and / appear.
  const std::vector<Case> cases = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'f', 'o', 'o', 'b'}, "Zm9vYg=="},
      {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
      {{0x00, 0x00, 0x00, 0x0b}, "AAAACw=="},
      {{0xfb, 0xff, 0xbf}, "+/+/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(common::base64_encode(c.in), c.out);
  }
}

}  // namespace
