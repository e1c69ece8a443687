// Strict UTF-8 decoding and encoding, shared by the DN parser, the printer and the report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ldapv3/utf8.hpp"

namespace dirmodel::detail {

struct Decoded {
  char32_t cp;
  std::size_t len;
  bool valid;
};

// The character starting at `pos` (pos < text.size()). An ill-formed sequence (overlong
// forms, surrogates, code points above U+10FFFF, truncation) is one invalid byte shown
// as U+FFFD.
inline Decoded decode_at(std::string_view text, std::size_t pos) {
  constexpr Decoded invalid{0xFFFD, 1, false};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c0 = byte(pos);
  if (c0 < 0x80) return {c0, 1, true};
  std::size_t n = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return invalid;
  }
  if (text.size() - pos < n) return invalid;
  for (std::size_t i = 1; i < n; ++i) {
    const unsigned char c = byte(pos + i);
    if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return invalid;
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, n, true};
}

inline bool is_valid_utf8(std::string_view text) { return ldapv3::is_valid_utf8(text); }

inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace dirmodel::detail
