// Text form of a ParseFailure: a summary line per error, drawn as an annotated report.
#include <string>
#include <variant>

#include <fmt/format.h>

#include "basic/report.hpp"
#include "basic/utf8.hpp"
#include "dirmodel/parse_failure.hpp"

namespace dirmodel {
namespace {

// The error code of parse errors in the report's header.
constexpr int kParseErrorCode = 3;

std::string char_text(char32_t c) {
  std::string out;
  detail::append_utf8(out, c);
  return out;
}

std::string item_text(const ExpectedItem& item) {
  using I = ExpectedItem;
  // Characters and identifiers are literal input and get quotes; labels and the fixed phrases
  // describe input and stay bare.
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, I::Char>) {
          return fmt::format("'{}'", char_text(v.value));
        } else if constexpr (std::is_same_v<V, I::Label>) {
          return v.text;
        } else if constexpr (std::is_same_v<V, I::Identifier>) {
          return fmt::format("'{}'", v.text);
        } else if constexpr (std::is_same_v<V, I::Any>) {
          return "any";
        } else if constexpr (std::is_same_v<V, I::SomethingElse>) {
          return "something else";
        } else {
          // Makes a new alternative of ExpectedItem fail to compile here until it gets a branch,
          // where it would otherwise be printed as "end of input".
          static_assert(std::is_same_v<V, I::EndOfInput>);
          return "end of input";
        }
      },
      item.value);
}

// Contexts keep their order, each with its byte range: a label `dn` over bytes 0 to 5 gives "[(dn,
// 0..5)]", and no contexts give "[]".
std::string context_text(const std::vector<std::pair<ExpectedItem, Span>>& contexts) {
  std::string out = "[";
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("({}, {}..{})", item_text(contexts[i].first), contexts[i].second.start, contexts[i].second.end);
  }
  out += "]";
  return out;
}

std::string render(const ParseFailure& failure, const ParseError& error) {
  const auto* ef = std::get_if<ParseErrorReason::ExpectedFound>(&error.reason.value);
  const auto* custom = std::get_if<ParseErrorReason::Custom>(&error.reason.value);
  // False both for a reason other than ExpectedFound and for an ExpectedFound without a character;
  // either way the texts below use the end-of-input wording.
  const bool found = ef && ef->found.has_value();
  const char32_t found_char = found ? ef->found.value_or(0) : 0;

  const std::string_view kind = found ? "Unexpected token" : "Unexpected end of input";
  std::string expected;
  if (ef) {
    for (std::size_t i = 0; i < ef->expected.size(); ++i) {
      if (i != 0) expected += ", ";
      expected += item_text(ef->expected[i]);
    }
  }
  // Covers an empty expected list as well as a reason that carries no list, so the summary never
  // ends in a bare "expected".
  if (expected.empty()) expected = "end of input";
  const std::string summary = fmt::format("While parsing {}: {} while parsing {}, expected {}", failure.description,
                                          kind, context_text(error.contexts), expected);

  std::vector<detail::ReportLabel> labels;
  // This label has to stay first, because render_report takes the marker's colour from the first
  // label; a custom message then hangs below it in yellow.
  labels.push_back(detail::ReportLabel{
      fmt::format("Unexpected {}",
                  found ? fmt::format("token {}", detail::paint(char_text(found_char), detail::Colour::red)) : "end of input"),
      detail::Colour::red});
  if (custom) labels.push_back(detail::ReportLabel{detail::paint(custom->message, detail::Colour::yellow), detail::Colour::yellow});

  return detail::render_report(kParseErrorCode, "Error", summary, failure.source, error.span, labels);
}

}  // namespace

std::string to_string(const ParseFailure& failure) {
  std::string out;
  // No separator is needed, since each report ends with its own line feed. A failure without
  // errors gives an empty string.
  for (const ParseError& error : failure.errors) out += render(failure, error);
  return out;
}

}  // namespace dirmodel
