// Helpers for comparing what the programs print: lines, words, log records whose
// timestamps change from run to run, and bytes written as hex.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The lines of `text` without their line feeds; a final line feed ends the last line
// rather than starting an empty one.
std::vector<std::string> split_lines(std::string_view text);

// The words of `text`, separated by any run of white space.
std::vector<std::string> words(std::string_view text);

// A log record without styling: its timestamp ("2024-01-02T03:04:05.123456Z") and a blank.
bool is_record(std::string_view line);

// `text` with every log timestamp, styled or not, replaced by `mask`.
std::string mask_timestamps(std::string_view text, std::string_view mask = "<ts>");

// The bytes of hex digit pairs such as "30 0c 02 01"; blanks between them are ignored.
std::vector<std::uint8_t> hex(std::string_view digits);

}  // namespace testsupport
