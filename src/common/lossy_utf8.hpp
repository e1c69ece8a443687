// Bytes shown as text: what is valid UTF-8 stays, every maximal invalid piece becomes
// one U+FFFD, so messages built from arbitrary bytes (paths, process arguments) stay
// valid UTF-8 wherever they are printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

namespace detail {

// How `s` (not empty) starts: the length of its valid UTF-8 sequence (`valid`), or else
// the length of the longest start of one, which stands for a single replacement character.
struct Utf8Start {
  std::size_t length;
  bool valid;
};

inline Utf8Start utf8_start(std::string_view s) {
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) return {1, true};
  std::size_t len = 0;
  if (b0 >= 0xc2 && b0 <= 0xdf) len = 2;
  else if (b0 >= 0xe0 && b0 <= 0xef) len = 3;
  else if (b0 >= 0xf0 && b0 <= 0xf4) len = 4;
  else return {1, false};
  // The second byte's range excludes overlong forms, surrogates and code points above U+10FFFF.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xbf;
  if (b0 == 0xe0) lo = 0xa0;
  if (b0 == 0xed) hi = 0x9f;
  if (b0 == 0xf0) lo = 0x90;
  if (b0 == 0xf4) hi = 0x8f;
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return {i, false};
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xbf)) return {i, false};
  }
  return {len, true};
}

}  // namespace detail

inline std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    const auto start = detail::utf8_start(in);
    if (start.valid) {
      out.append(in.substr(0, start.length));
    } else {
      out.append("\xef\xbf\xbd");
    }
    in.remove_prefix(start.length);
  }
  return out;
}

}  // namespace common
