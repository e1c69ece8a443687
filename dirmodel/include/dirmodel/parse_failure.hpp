// The error of a text parser (the DN parser): what was parsed, the input and the parse
// errors, and its text form, one annotated source report per error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace dirmodel {

// Byte offsets into the UTF-8 input; `end` is not included.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;

  bool operator==(const Span&) const = default;
};

// One item that would have been accepted where a parse error occurred.
struct ExpectedItem {
  struct Char {
    char32_t value;
    bool operator==(const Char&) const = default;
  };
  struct Label {
    std::string text;
    bool operator==(const Label&) const = default;
  };
  struct Identifier {
    std::string text;
    bool operator==(const Identifier&) const = default;
  };
  struct Any {
    bool operator==(const Any&) const = default;
  };
  struct SomethingElse {
    bool operator==(const SomethingElse&) const = default;
  };
  struct EndOfInput {
    bool operator==(const EndOfInput&) const = default;
  };

  using Variant = std::variant<Char, Label, Identifier, Any, SomethingElse, EndOfInput>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ExpectedItem(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  bool operator==(const ExpectedItem&) const = default;

  Variant value;
};

struct ParseErrorReason {
  // `found` is the character met, or nothing at the end of the input.
  struct ExpectedFound {
    std::vector<ExpectedItem> expected;
    std::optional<char32_t> found;
    bool operator==(const ExpectedFound&) const = default;
  };
  struct Custom {
    std::string message;
    bool operator==(const Custom&) const = default;
  };

  using Variant = std::variant<ExpectedFound, Custom>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ParseErrorReason(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  bool operator==(const ParseErrorReason&) const = default;

  Variant value;
};

struct ParseError {
  Span span;
  ParseErrorReason reason;
  std::vector<std::pair<ExpectedItem, Span>> contexts;

  bool operator==(const ParseError&) const = default;
};

struct ParseFailure {
  std::string description;
  std::string source;
  std::vector<ParseError> errors;

  bool operator==(const ParseFailure&) const = default;
};

// The rendered reports of all errors, one after the other (ANSI colours always on);
// the empty text for an empty error list.
[[nodiscard]] std::string to_string(const ParseFailure& failure);

}  // namespace dirmodel

template <>
struct fmt::formatter<dirmodel::ParseFailure> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dirmodel::ParseFailure& f, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(dirmodel::to_string(f), ctx);
  }
};
