// Text helpers of the tests.
#include "testsupport/text.hpp"

#include <cctype>

#include <fmt/format.h>

#include "testsupport/harness_error.hpp"

namespace testsupport {
namespace {

// Pure functions over string views that cut program output into lines and words, recognise and
// mask log timestamps, and turn hex digits into bytes. Both is_record and mask_timestamps rest on
// timestamp_at, which matches this 27-character shape: d stands for one ASCII digit, and each
// other character for itself. No state is kept between calls, and only hex rejects its input, by
// throwing HarnessError.
constexpr std::string_view timestamp_shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";

bool timestamp_at(std::string_view text, std::size_t at) {
  // The subtraction is unsigned, so at must not exceed text.size(): is_record passes 0, and
  // mask_timestamps stays below the size.
  if (text.size() - at < timestamp_shape.size()) return false;
  for (std::size_t i = 0; i < timestamp_shape.size(); ++i) {
    const char c = text[at + i];
    const bool ok = timestamp_shape[i] == 'd' ? c >= '0' && c <= '9' : c == timestamp_shape[i];
    if (!ok) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    // Leaving here keeps an unterminated last line, while a final line feed adds no empty one:
    // "a\nb" and "a\nb\n" both give a and b.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

bool is_record(std::string_view line) {
  return timestamp_at(line, 0) && line.size() > timestamp_shape.size() && line[timestamp_shape.size()] == ' ';
}

std::string mask_timestamps(std::string_view text, std::string_view mask) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (timestamp_at(text, i)) {
      out += mask;
      i += timestamp_shape.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::vector<std::uint8_t> hex(std::string_view digits) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  while (i < digits.size()) {
    if (digits[i] == ' ') {
      ++i;
      continue;
    }
    const int high = hex_digit(digits[i]);
    // A missing second digit counts as a bad one, so "30 0" throws at index 3. A space is skipped
    // only between pairs, never inside one.
    const int low = i + 1 < digits.size() ? hex_digit(digits[i + 1]) : -1;
    if (high < 0 || low < 0) throw HarnessError(fmt::format("not a pair of hex digits at {} in '{}'", i, digits));
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    i += 2;
  }
  return out;
}

}  // namespace testsupport
