// Fuzzes the attribute conversions with entries built from the input: every target gives
// a value or an error with a text, and accepted numbers agree with their digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <fuzzer/FuzzedDataProvider.h>

#include "dirmodel/conversion.hpp"

namespace {

// Builds an entry from fuzzer bytes, converts attribute "a" to each supported target and formats
// any error, so that the message code runs as well. Those conversions have no expected result;
// crashes and sanitizer reports are what they can reveal. The bytes left over are then parsed as a
// single value, and an accepted number or boolean that disagrees with its text aborts the run.
template <class T>
void check(const dirmodel::LdapAttributeResultValues& values) {
  auto r = dirmodel::FromLdapType<T>::parse(values);
  if (!r) (void)fmt::format("{}", r.error());
}

// The digits of an accepted number, without a plus sign and leading zeros.
std::string canonical(std::string text) {
  // Only one plus is removed, as the parser accepts no more. "+007" becomes "7", and "000" becomes
  // "0" because no other digit is found.
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  const auto first = text.find_first_not_of('0');
  return first == std::string::npos ? "0" : text.substr(first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  ldapv3::SearchEntry entry;
  entry.dn = in.ConsumeRandomLengthString(64);
  // With so few names, repeated attributes and the case variant "A" turn up often beside the "a"
  // that is looked up.
  const std::string names[] = {"a", "A", "b"};
  const int attributes = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < attributes; ++i) {
    const std::string& name = names[in.ConsumeIntegralInRange(0, 2)];
    const int count = in.ConsumeIntegralInRange(0, 3);
    // The choice is made per attribute, so "a" can have string values, binary values or both.
    if (in.ConsumeBool()) {
      std::vector<std::string> values;
      for (int j = 0; j < count; ++j) values.push_back(in.ConsumeRandomLengthString(32));
      entry.attrs.emplace_back(name, std::move(values));
    } else {
      std::vector<ldapv3::Bytes> values;
      for (int j = 0; j < count; ++j) {
        const std::string v = in.ConsumeRandomLengthString(32);
        values.emplace_back(v.begin(), v.end());
      }
      entry.bin_attrs.emplace_back(name, std::move(values));
    }
  }
  const auto values = dirmodel::attribute_results(entry, "a");
  check<std::string>(values);
  check<std::vector<std::string>>(values);
  check<dirmodel::Binary>(values);
  check<std::uint64_t>(values);
  check<std::optional<std::string>>(values);
  check<std::optional<bool>>(values);
  check<std::optional<std::uint16_t>>(values);
  check<std::vector<std::uint16_t>>(values);

  // This must come after the entry is built, since it takes all remaining input.
  const std::string text = in.ConsumeRemainingBytesAsString();
  if (auto n = dirmodel::FromStringLdapType<std::uint64_t>::parse(entry.dn, "a", text)) {
    // Printing gives no plus and no leading zeros, so the text is normalised first: "+0042" must
    // have parsed to 42.
    if (fmt::format("{}", *n) != canonical(text)) std::abort();
  }
  if (auto n = dirmodel::FromStringLdapType<std::uint16_t>::parse(entry.dn, "a", text)) {
    if (fmt::format("{}", *n) != canonical(text)) std::abort();
  }
  if (auto b = dirmodel::FromStringLdapType<bool>::parse(entry.dn, "a", text)) {
    // Accepted booleans have exactly one spelling each, so the text is compared without
    // normalising.
    if (text != (*b ? "TRUE" : "FALSE")) std::abort();
  }
  return 0;
}
