// Line format of log records; every styled part is closed by its own reset.
#include "line_format.hpp"

#include <ctime>

#include <fmt/format.h>

namespace logging::detail {
namespace {

// Assembles the text of a log line from parts that are partly formatted beforehand. Spans and
// field names are styled by format_span and append_field_name, and format_line later joins them
// unchanged with the timestamp, level, target and message. Styling goes through append_styled,
// which adds plain text when it is off, so both variants share one layout.
constexpr std::string_view reset = "\x1b[0m";

void append_styled(std::string& out, bool styling, std::string_view sgr, std::string_view text) {
  if (!styling) {
    out.append(text);
    return;
  }
  out.append("\x1b[").append(sgr).append("m").append(text).append(reset);
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the microseconds between 0 and 999999 even for times
  // before 1970.
  const auto seconds = floor<std::chrono::seconds>(t);
  const auto micros = duration_cast<microseconds>(t - seconds).count();
  const std::time_t tt = system_clock::to_time_t(seconds);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

void append_escaped_message(std::string& out, std::string_view message) {
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    switch (c) {
      // Line feed and tab are not in this list, so a message can still span several lines.
      case 0x07: case 0x08: case 0x0C: case 0x1B: case 0x7F:
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        continue;
      default:
        break;
    }
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < message.size()) {
      const auto next = static_cast<unsigned char>(message[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
}

std::string format_span(bool styling, std::string_view name, std::string_view fields) {
  std::string out;
  append_styled(out, styling, "1", name);
  if (!fields.empty()) {
    append_styled(out, styling, "1", "{");
    out.append(fields);
    append_styled(out, styling, "1", "}");
  }
  append_styled(out, styling, "2", ":");
  return out;
}

void append_field_name(std::string& out, bool styling, std::string_view name) {
  append_styled(out, styling, "3", name);
  append_styled(out, styling, "2", "=");
}

std::string format_line(bool styling, std::chrono::system_clock::time_point t, Level level,
                        std::span<const std::string> spans, std::string_view target,
                        std::string_view message, std::string_view fields) {
  // Both tables are indexed by the numeric value of Level and must keep its order; the names are
  // padded to five columns so that what follows lines up.
  static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  static constexpr std::string_view colours[] = {"35", "34", "32", "33", "31"};
  const auto index = static_cast<std::size_t>(level);

  std::string out;
  out.reserve(64 + target.size() + message.size() + fields.size());
  append_styled(out, styling, "2", format_timestamp(t));
  out.push_back(' ');
  append_styled(out, styling, colours[index], names[index]);
  out.push_back(' ');
  if (!spans.empty()) {
    // Segments already end in ":", so they need no separator: spans "a:" and "b:" give "a:b:" and
    // then one blank.
    for (const auto& span : spans) out.append(span);
    out.push_back(' ');
  }
  append_styled(out, styling, "2", target);
  append_styled(out, styling, "2", ":");
  out.push_back(' ');
  // Only the message is escaped here; spans, target and fields are appended as received.
  append_escaped_message(out, message);
  if (!fields.empty()) {
    out.push_back(' ');
    out.append(fields);
  }
  out.push_back('\n');
  return out;
}

}  // namespace logging::detail
