// Parses and encodes arbitrary filter text, and checks that an escaped value stays one value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "ldapv3/filter.hpp"
#include "ldapv3/protocol.hpp"
#include "ldapv3/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto f = ldapv3::parse_filter(text)) {
    ldapv3::ber::Writer w;
    ldapv3::encode_filter(w, *f);
    (void)w.take();
  }
  // Any value, escaped, must come back as exactly that equality value when it is UTF-8.
  if (ldapv3::is_valid_utf8(std::span(data, size))) {
    auto eq = ldapv3::parse_filter("(cn=" + ldapv3::escape_filter_value(text) + ")");
    if (!eq || eq->kind != ldapv3::Filter::Kind::equality || eq->value != text) std::abort();
  }
  return 0;
}
