// Fuzzes the DN parser: no crash on any input, one error per failure, and every accepted
// DN prints to a text that parses back to an equal DN.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "dirmodel/dn.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  auto dn = dirmodel::DistinguishedName::try_from(input);
  if (!dn) {
    if (dn.error().errors.size() != 1 || dn.error().source != input) std::abort();
    const auto& span = dn.error().errors[0].span;
    if (span.start > span.end || span.end > input.size()) std::abort();
    (void)fmt::format("{}", dn.error());
    return 0;
  }
  const std::string printed = dirmodel::to_string(*dn);
  auto again = dirmodel::DistinguishedName::try_from(printed);
  if (!again || *again != *dn) std::abort();
  // Printing is a fixed point after one round.
  if (dirmodel::to_string(*again) != printed) std::abort();
  return 0;
}
