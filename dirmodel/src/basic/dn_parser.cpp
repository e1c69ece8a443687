// The DN parser: a hand-written scanner over Unicode scalar values that keeps, as a
// combinator parser would, only the failure at the furthest position reached.
#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "basic/utf8.hpp"
#include "dirmodel/dn.hpp"

namespace dirmodel {
namespace {

// What a failing step would have accepted. Character tests (letters, key characters,
// hex digits) add no item of their own.
struct Item {
  enum class Kind : std::uint8_t { character, digit, something_else, end_of_input };
  Kind kind;
  char32_t ch = 0;
  bool operator==(const Item&) const = default;
};

constexpr Item kDigit{Item::Kind::digit};
constexpr Item kSomethingElse{Item::Kind::something_else};
constexpr Item kEndOfInput{Item::Kind::end_of_input};
// The characters a backslash may escape, in the order they are reported.
constexpr std::array<Item, 8> kEscapable{{{Item::Kind::character, U' '},
                                          {Item::Kind::character, U','},
                                          {Item::Kind::character, U'+'},
                                          {Item::Kind::character, U'"'},
                                          {Item::Kind::character, U'\\'},
                                          {Item::Kind::character, U'<'},
                                          {Item::Kind::character, U'>'},
                                          {Item::Kind::character, U';'}}};

bool is_escapable(char32_t c) {
  return c == ' ' || c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';';
}
bool is_plain_value_char(char32_t c) {
  return c != ',' && c != '+' && c != '"' && c != '\\' && c != '<' && c != '>' && c != ';';
}
bool is_alpha(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_key_char(char32_t c) { return is_alpha(c) || is_digit(c) || c == '-' || c == ';'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
std::uint8_t hex_value(char32_t c) {
  if (is_digit(c)) return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a') return static_cast<std::uint8_t>(c - 'a' + 10);
  return static_cast<std::uint8_t>(c - 'A' + 10);
}

class DnParser {
 public:
  explicit DnParser(std::string_view input) : in_(input) {}

  // dn := [ rdn *( "," rdn ) ] end-of-input
  std::optional<DistinguishedName> dn() {
    DistinguishedName out;
    // Room for as many RDNs as there are commas and one, so the list is allocated once.
    out.rdns.reserve(static_cast<std::size_t>(std::count(in_.begin(), in_.end(), ',')) + 1);
    if (auto first = rdn()) {
      out.rdns.push_back(std::move(*first));
      for (;;) {
        const std::size_t before = pos_;
        if (!eat(',')) break;
        auto next = rdn();
        if (!next) {
          pos_ = before;
          break;
        }
        out.rdns.push_back(std::move(*next));
      }
    }
    if (pos_ != in_.size()) {
      record({&kEndOfInput, 1});
      return std::nullopt;
    }
    return out;
  }

  // Only meaningful after dn() failed: every failure path records before it returns.
  ParseError error() const {
    if (custom_) return ParseError{span_, ParseErrorReason::Custom{*custom_}, {}};
    ParseErrorReason::ExpectedFound reason;
    reason.found = found_;
    for (const Item& item : items_) {
      switch (item.kind) {
        case Item::Kind::character: reason.expected.emplace_back(ExpectedItem::Char{item.ch}); break;
        case Item::Kind::digit: reason.expected.emplace_back(ExpectedItem::Label{"digit"}); break;
        case Item::Kind::something_else: reason.expected.emplace_back(ExpectedItem::SomethingElse{}); break;
        case Item::Kind::end_of_input: reason.expected.emplace_back(ExpectedItem::EndOfInput{}); break;
      }
    }
    return ParseError{span_, std::move(reason), {}};
  }

 private:
  struct Token {
    bool end;
    detail::Decoded d;
  };

  Token peek() const {
    if (pos_ >= in_.size()) return {true, {0, 0, false}};
    return {false, detail::decode_at(in_, pos_)};
  }

  // A failure at the current position with what would have been accepted there.
  void record(std::span<const Item> items) {
    if (failed_ && pos_ < at_) return;
    if (!failed_ || pos_ > at_) {
      failed_ = true;
      at_ = pos_;
      custom_.reset();
      items_.clear();
      const Token t = peek();
      found_ = t.end ? std::nullopt : std::optional<char32_t>(t.d.cp);
      span_ = Span{pos_, pos_ + (t.end ? 0 : t.d.len)};
    } else if (custom_) {
      return;  // a custom message at this position replaces everything else
    }
    for (const Item& item : items) {
      bool seen = false;
      for (const Item& have : items_) seen = seen || have == item;
      if (!seen) items_.push_back(item);
    }
  }

  void record_custom(std::size_t at, Span span, const ObjectIdentifierError& refusal) {
    if (failed_ && (at < at_ || (at == at_ && custom_))) return;
    failed_ = true;
    at_ = at;
    items_.clear();
    found_.reset();
    custom_ = fmt::format("{}", refusal);
    span_ = span;
  }

  template <class Pred>
  bool accept(Pred pred, std::span<const Item> on_failure, char32_t* got = nullptr) {
    const Token t = peek();
    if (!t.end && t.d.valid && pred(t.d.cp)) {
      if (got) *got = t.d.cp;
      pos_ += t.d.len;
      return true;
    }
    record(on_failure);
    return false;
  }

  bool eat(char32_t c) {
    const Item item{Item::Kind::character, c};
    return accept([c](char32_t x) { return x == c; }, {&item, 1});
  }

  // rdn := ava *( "+" ava )
  std::optional<RelativeDistinguishedName> rdn() {
    RelativeDistinguishedName out;
    if (!ava(out)) return std::nullopt;
    for (;;) {
      const std::size_t before = pos_;
      if (!eat('+')) break;
      if (!ava(out)) {
        pos_ = before;
        break;
      }
    }
    return out;
  }

  // ava := attribute-type "=" attribute-value
  bool ava(RelativeDistinguishedName& out) {
    const std::size_t before = pos_;
    auto type = attribute_type();
    if (!type || !eat('=')) {
      pos_ = before;
      return false;
    }
    out.attributes.emplace_back(std::move(*type), value());
    return true;
  }

  // attribute-type := keystring / numeric-oid
  std::optional<KeyStringOrOID> attribute_type() {
    if (auto key = keystring()) return KeyStringOrOID{std::move(*key)};
    if (auto oid = numeric_oid()) return KeyStringOrOID{std::move(*oid)};
    return std::nullopt;
  }

  // keystring := ALPHA *( ALPHA / DIGIT / "-" / ";" )
  std::optional<KeyString> keystring() {
    const std::size_t start = pos_;
    if (!accept(is_alpha, {})) return std::nullopt;
    while (accept(is_key_char, {})) {
    }
    return KeyString{std::string(in_.substr(start, pos_ - start))};
  }

  // numeric-oid := [ 1*DIGIT *( "." 1*DIGIT ) ], then checked by ObjectIdentifier
  std::optional<ObjectIdentifier> numeric_oid() {
    const std::size_t start = pos_;
    if (digit_run()) {
      for (;;) {
        const std::size_t before = pos_;
        if (!eat('.')) break;
        if (!digit_run()) {
          pos_ = before;
          break;
        }
      }
    }
    auto oid = ObjectIdentifier::from_dotted(in_.substr(start, pos_ - start));
    if (!oid) {
      record_custom(start, Span{start, pos_}, oid.error());
      pos_ = start;
      return std::nullopt;
    }
    return std::move(*oid);
  }

  bool digit_run() {
    if (!accept(is_digit, {&kDigit, 1})) return false;
    while (accept(is_digit, {&kDigit, 1})) {
    }
    return true;
  }

  // attribute-value := "#" *hex-pair / string-form
  std::vector<std::uint8_t> value() {
    std::vector<std::uint8_t> out;
    if (eat('#')) {
      std::uint8_t b = 0;
      while (hex_pair(b)) out.push_back(b);
      return out;
    }
    std::string text;
    for (;;) {
      // A run of plain ASCII characters is taken at once: each would be accepted alone,
      // and an accepted character records no failure.
      std::size_t run = pos_;
      while (run < in_.size() && static_cast<unsigned char>(in_[run]) < 0x80 &&
             is_plain_value_char(static_cast<char32_t>(in_[run]))) {
        ++run;
      }
      if (run > pos_) {
        text.append(in_.substr(pos_, run - pos_));
        pos_ = run;
      }
      char32_t c = 0;
      if (accept(is_plain_value_char, {&kSomethingElse, 1}, &c)) {
        detail::append_utf8(text, c);
        continue;
      }
      const std::size_t before = pos_;
      if (eat('\\') && accept(is_escapable, kEscapable, &c)) {
        text.push_back(static_cast<char>(c));
        continue;
      }
      pos_ = before;
      std::uint8_t b = 0;
      if (eat('\\') && hex_pair(b)) {
        detail::append_utf8(text, b);  // the character U+00XX, not the byte XX
        continue;
      }
      pos_ = before;
      break;
    }
    out.assign(text.begin(), text.end());
    return out;
  }

  // A pair is one token: an incomplete pair fails where it starts, so "cn=#414" is
  // reported at its last "4" rather than at the end of the input.
  bool hex_pair(std::uint8_t& out) {
    const std::size_t before = pos_;
    char32_t hi = 0;
    if (!accept(is_hex, {}, &hi)) return false;
    const Token lo = peek();
    if (lo.end || !is_hex(lo.d.cp)) {
      pos_ = before;
      record({});
      return false;
    }
    pos_ += lo.d.len;
    out = static_cast<std::uint8_t>(hex_value(hi) << 4 | hex_value(lo.d.cp));
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;

  bool failed_ = false;
  std::size_t at_ = 0;
  Span span_;
  std::vector<Item> items_;
  std::optional<char32_t> found_;
  std::optional<std::string> custom_;
};

}  // namespace

std::expected<DistinguishedName, ParseFailure> DistinguishedName::try_from(std::string_view text) {
  DnParser parser(text);
  if (auto dn = parser.dn()) return std::move(*dn);
  ParseError error = parser.error();
  return std::unexpected(ParseFailure{"distinguished name", std::string(text), {std::move(error)}});
}

}  // namespace dirmodel
