// Layout of one annotated source report.
#include "basic/report.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "basic/utf8.hpp"

namespace dirmodel::detail {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kGutter = "\x1b[90m";
// A tab is given this fixed width wherever it stands, with no tab stops, so the marker's indent
// can be summed character by character.
constexpr int kTabWidth = 4;

std::string_view sequence(Colour colour) { return colour == Colour::red ? "\x1b[31m" : "\x1b[33m"; }

std::string gutter(std::string_view text) { return fmt::format("{}{}{}", kGutter, text, kReset); }

}  // namespace

std::string paint(std::string_view text, Colour colour) { return fmt::format("{}{}{}", sequence(colour), text, kReset); }

std::string render_report(int code, std::string_view kind, std::string_view message, std::string_view source,
                          Span span, std::span<const ReportLabel> labels) {
  // Offsets past the source are pulled back to its end, which allows a span at the end of input.
  // `start` must be bounded first, because std::clamp requires its lower bound not to exceed the
  // upper one.
  const std::size_t start = std::min(span.start, source.size());
  const std::size_t end = std::clamp(span.end, start, source.size());

  // The line holding the span's start; a span on a line feed belongs to the line it ends.
  const std::size_t line_start = start == 0 ? 0 : [&] {
    // With "ab\ncd" and start 2, the search covers indexes 0 and 1, finds nothing and the line
    // begins at 0; start 3 finds the feed at 2 and begins at 3. The test for start 0 keeps `start
    // - 1` from wrapping.
    const std::size_t nl = source.rfind('\n', start - 1);
    return nl == std::string_view::npos ? 0 : nl + 1;
  }();
  // On a last line without a line feed, find gives npos and the minimum turns that into the
  // source's end.
  const std::size_t line_end = std::min(source.find('\n', line_start), source.size());
  const std::size_t line_no = 1 + static_cast<std::size_t>(std::count(source.begin(), source.begin() + line_start, '\n'));

  // Walk the line once: its display text, the span's character column and marker width.
  std::string shown;
  std::size_t chars_before = 0;
  std::size_t cols_before = 0;
  std::size_t span_cols = 0;
  for (std::size_t pos = line_start; pos < line_end;) {
    const Decoded d = decode_at(source, pos);
    const std::size_t len = std::min(d.len, line_end - pos);
    std::size_t cols = 1;
    if (d.cp == '\t') {
      shown.append(kTabWidth, ' ');
      cols = kTabWidth;
    } else if (d.valid) {
      shown.append(source.substr(pos, len));
    } else {
      // An invalid byte is replaced by one visible character and counts as one column, so the
      // marker still lines up.
      append_utf8(shown, 0xFFFD);
    }
    if (pos < start) {
      ++chars_before;
      cols_before += cols;
    } else if (pos < end) {
      span_cols += cols;
    }
    pos += len;
  }
  // An empty span, or one on a line feed or at the end of input, covers no shown character but
  // still gets one caret. A span running over several lines is marked only to the end of the
  // first.
  span_cols = std::max<std::size_t>(span_cols, 1);

  const std::string number = fmt::format("{}", line_no);
  const std::string pad(number.size(), ' ');
  // Uses display columns, not characters: for a tab followed by the marked character the position
  // reads column 2, but the indent is four blanks.
  const std::string indent(cols_before, ' ');
  const Colour marker = labels.empty() ? Colour::red : labels.front().colour;

  std::string out = fmt::format("[{:02}] {}: {}\n", code, kind, message);
  out += fmt::format("{}{} {}:{}\n", pad, gutter("-->"), line_no, chars_before + 1);
  out += fmt::format("{} {}\n", pad, gutter("|"));
  out += fmt::format("{} {}\n", gutter(fmt::format("{} |", number)), shown);
  out += fmt::format("{} {} {}{}\n", pad, gutter("|"), indent, paint(std::string(span_cols, '^'), marker));
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string_view branch = i + 1 < labels.size() ? "|-" : "`-";
    out += fmt::format("{} {} {}{} {}\n", pad, gutter("|"), indent, paint(branch, labels[i].colour), labels[i].message);
  }
  return out;
}

}  // namespace dirmodel::detail
