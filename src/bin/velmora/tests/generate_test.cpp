// DN escaping of the values that generate puts into DNs.
#include "generate.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(EscapeDnValue, EscapesWhatADnValueCannotHoldPlain) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"web.example.org", "web.example.org"},
      {"a,b+c", "a\\,b\\+c"},
      {"\"<>;\\", "\\\"\\<\\>\\;\\\\"},
      {" #a# ", "\\ #a#\\ "},
      {"#", "\\#"},
      {" ", "\\ "},
      {"a*(b)", "a*(b)"},
      {std::string("a\0b", 3), "a\\00b"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(escape_dn_value(in), out);
  }
}

}  // namespace
}  // namespace velmora
