// Built-in debug forms: quoted texts and paths, booleans.
#include "logging/debug.hpp"

#include <fmt/format.h>

#include "utf8.hpp"

namespace logging {

// Builds the built-in debug forms. Strings, C strings and paths all end up in append_quoted, which
// decodes one code point at a time and either picks an escape or copies the original bytes. The
// finished text, like the words for booleans, reaches the output through DebugOut::raw.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto cp = detail::decode_utf8(text, pos);
    if (!cp) {
      // One byte is written and stepped over, so decoding resumes at the very next byte.
      fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    switch (*cp) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(*cp));
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out.push_back('"');
}

void debug_form(DebugOut& out, std::string_view v) {
  std::string s;
  append_quoted(s, v);
  out.raw(s);
}

void debug_form(DebugOut& out, const std::string& v) { debug_form(out, std::string_view(v)); }

// Without this overload a string literal would print as a boolean, since pointer-to-bool ranks
// above the conversion to string_view.
void debug_form(DebugOut& out, const char* v) { debug_form(out, std::string_view(v)); }

void debug_form(DebugOut& out, const std::filesystem::path& v) {
  debug_form(out, std::string_view(v.native()));
}

void debug_form(DebugOut& out, bool v) { out.raw(v ? "true" : "false"); }

}  // namespace logging
