// Parser of the RFC 4515 filter string form and encoder of the protocol's Filter.
#include "ldapv3/filter.hpp"

#include <fmt/format.h>

#include "ldapv3/protocol.hpp"
#include "ldapv3/utf8.hpp"

namespace ldapv3 {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_keychar(char c) { return is_alpha(c) || is_digit(c) || c == '-'; }
// A character of a value that stands for itself: not one that ends the value, must be
// escaped or starts an escape.
bool is_plain(char c) { return c != ')' && c != '*' && c != '(' && c != '\0' && c != '\\'; }

// Returns -1 for anything that is not a hex digit, so value() uses the same call both to check an
// escape and to convert it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds ASCII letters only, so the outcome does not depend on the locale. Other bytes must match
// exactly.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Recursive descent over a borrowed view, whose characters must outlive the parser. Each method
// starts at pos_, advances past what it accepted and returns an error at the first mismatch, with
// no backtracking to try another rule. As pos_ is never reset, one parser serves one parse.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<Filter, Error> parse() {
    auto f = filter(0);
    if (!f) return f;
    // filter() stops after its own closing parenthesis, so "(a=b)(c=d)" or a trailing space gets
    // this far and is refused here.
    if (pos_ != s_.size()) return fail("unexpected text after the filter");
    return f;
  }

 private:
  using Result = std::expected<Filter, Error>;

  // Takes the offset explicitly because some faults are noticed only after pos_ has moved on.
  // Those errors point back to the start of the offending token. Offsets count bytes from 0.
  Error error_at(std::size_t at, std::string_view what) const {
    return Error::failure(Error::Kind::filter, fmt::format("invalid filter at offset {}: {}", at, what));
  }
  std::unexpected<Error> fail(std::string_view what) const { return std::unexpected(error_at(pos_, what)); }

  // False at the end of the text, so callers can test for a character without a bounds check of
  // their own.
  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  // filter = LPAREN filtercomp RPAREN
  Result filter(std::size_t depth) {
    // The outermost filter has depth 0, so max_filter_depth nested levels are accepted. This
    // bounds the recursion here and also that of encode_filter over the resulting tree.
    if (depth >= max_filter_depth) return fail("filter nested too deeply");
    if (!at('(')) return fail("expected '('");
    ++pos_;
    auto f = filtercomp(depth);
    if (!f) return f;
    if (!at(')')) return fail("expected ')'");
    ++pos_;
    return f;
  }

  // filtercomp = and / or / not / item
  Result filtercomp(std::size_t depth) {
    if (at('&')) return list(Filter::Kind::and_, depth);
    if (at('|')) return list(Filter::Kind::or_, depth);
    if (at('!')) {
      ++pos_;
      auto inner = filter(depth + 1);
      if (!inner) return inner;
      Filter f;
      f.kind = Filter::Kind::not_;
      f.children.push_back(std::move(*inner));
      return f;
    }
    return item();
  }

  // and = AMPERSAND filterlist; or = VERTBAR filterlist; filterlist = 1*filter
  Result list(Filter::Kind kind, std::size_t depth) {
    ++pos_;
    Filter f;
    f.kind = kind;
    // The body runs before the test, so a list needs at least one child: "(&)" fails in filter()
    // with "expected '('".
    do {
      auto child = filter(depth + 1);
      if (!child) return child;
      f.children.push_back(std::move(*child));
    } while (at('('));
    return f;
  }

  // attributedescription = attributetype options
  // attributetype = descr / numericoid; options = *( SEMI option ); option = 1*keychar
  std::expected<std::string, Error> attribute_description() {
    // The options stay part of the returned text: "cn;lang-en" comes back whole, exactly as
    // written.
    const std::size_t start = pos_;
    if (auto t = oid(); !t) return std::unexpected(t.error());
    while (at(';')) {
      ++pos_;
      // Each semicolon needs at least one option character after it, so "cn;" and "cn;;x" are both
      // refused.
      if (pos_ >= s_.size() || !is_keychar(s_[pos_])) return std::unexpected(error_at(pos_, "expected an attribute option"));
      while (pos_ < s_.size() && is_keychar(s_[pos_])) ++pos_;
    }
    return std::string(s_.substr(start, pos_ - start));
  }

  // oid = descr / numericoid; descr = ALPHA *keychar; numericoid = number 1*( DOT number )
  // number = DIGIT / ( LDIGIT 1*DIGIT )
  std::expected<std::string_view, Error> oid() {
    const std::size_t start = pos_;
    // The first character decides the form. A letter starts a name, which may go on with digits
    // and hyphens; a digit starts the dotted form below.
    if (pos_ < s_.size() && is_alpha(s_[pos_])) {
      while (pos_ < s_.size() && is_keychar(s_[pos_])) ++pos_;
      return s_.substr(start, pos_ - start);
    }
    if (pos_ >= s_.size() || !is_digit(s_[pos_])) {
      return std::unexpected(error_at(pos_, "expected an attribute type or object identifier"));
    }
    std::size_t numbers = 0;
    while (true) {
      // Reached again after each dot, so "1." and "1..2" fail here.
      if (pos_ >= s_.size() || !is_digit(s_[pos_])) return std::unexpected(error_at(pos_, "expected a number"));
      const std::size_t number_start = pos_;
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
      // A lone zero is a valid number. "2.0" passes, while "2.05" is refused with the offset of
      // its 0.
      if (s_[number_start] == '0' && pos_ - number_start > 1) {
        return std::unexpected(error_at(number_start, "leading zero in an object identifier"));
      }
      ++numbers;
      if (!at('.')) break;
      ++pos_;
    }
    if (numbers < 2) return std::unexpected(error_at(start, "an object identifier needs at least two numbers"));
    return s_.substr(start, pos_ - start);
  }

  // assertionvalue = valueencoding; valueencoding = 0*( normal / escaped )
  // normal = UTF1SUBSET / UTFMB; escaped = ESC HEX HEX
  // Stops before ")" and, when `stop_at_star`, before "*".
  std::expected<std::string, Error> value(bool stop_at_star) {
    std::string out;
    const std::size_t start = pos_;
    while (pos_ < s_.size()) {
      // A run of plain characters goes in at once.
      const std::size_t run = pos_;
      while (pos_ < s_.size() && is_plain(s_[pos_])) ++pos_;
      out.append(s_.substr(run, pos_ - run));
      if (pos_ == s_.size()) break;
      const char c = s_[pos_];
      if (c == ')' || (c == '*' && stop_at_star)) break;
      if (c == '(' || c == '*') return std::unexpected(error_at(pos_, fmt::format("'{}' must be escaped in a value", c)));
      if (c == '\0') return std::unexpected(error_at(pos_, "NUL must be escaped in a value"));
      // pos_ is below the size here, so the subtraction cannot wrap. The length test comes first
      // and keeps both digit reads inside the text.
      if (s_.size() - pos_ < 3 || hex_value(s_[pos_ + 1]) < 0 || hex_value(s_[pos_ + 2]) < 0) {
        return std::unexpected(error_at(pos_, "expected two hex digits after '\\'"));
      }
      // For "\2a" this gives 2 * 16 + 10 = 42, the code of "*". The octet goes straight to the
      // output and is not scanned again, so an escaped asterisk never acts as a wildcard.
      out.push_back(static_cast<char>(hex_value(s_[pos_ + 1]) * 16 + hex_value(s_[pos_ + 2])));
      pos_ += 3;
    }
    // The unescaped characters must be UTF-8; escaped octets may be anything.
    const auto raw = s_.substr(start, pos_ - start);
    // The check runs on the text as typed, where an escape is still a backslash and two digits. A
    // character split between a raw octet 0xC3 and an escaped "\a9" is therefore refused, though
    // the decoded pair would be valid.
    if (!is_valid_utf8(raw)) {
      return std::unexpected(error_at(start, "value is not valid UTF-8"));
    }
    return out;
  }

  // item = simple / present / substring / extensible
  Result item() {
    Filter f;
    // A leading colon means there is no attribute, so extensible() gets an empty attr and will
    // insist on a matching rule.
    if (at(':')) return extensible(std::move(f));
    auto attr = attribute_description();
    if (!attr) return std::unexpected(attr.error());
    f.attr = std::move(*attr);
    if (at(':')) return extensible(std::move(f));
    if (at('~') || at('>') || at('<')) {
      if (pos_ + 1 >= s_.size() || s_[pos_ + 1] != '=') return fail("expected '=', '~=', '>=', '<=' or ':'");
      f.kind = at('~') ? Filter::Kind::approx : at('>') ? Filter::Kind::greater_or_equal : Filter::Kind::less_or_equal;
      pos_ += 2;
      // Wildcards have no place in ordering and approximate matches, so an unescaped "*" is an
      // error here.
      auto v = value(false);
      if (!v) return std::unexpected(v.error());
      f.value = std::move(*v);
      return f;
    }
    if (!at('=')) return fail("expected '=', '~=', '>=', '<=' or ':'");
    ++pos_;
    return equality_or_substrings(std::move(f));
  }

  // present = attr EQUALS ASTERISK
  // substring = attr EQUALS [initial] any [final]; any = ASTERISK *(assertionvalue ASTERISK)
  Result equality_or_substrings(Filter f) {
    const std::size_t first_start = pos_;
    auto first = value(true);
    if (!first) return std::unexpected(first.error());
    // No asterisk followed, so this is plain equality. An empty value, as in "(cn=)", is accepted.
    if (!at('*')) {
      f.kind = Filter::Kind::equality;
      f.value = std::move(*first);
      return f;
    }
    ++pos_;
    std::vector<std::string> parts;  // the values between the asterisks
    std::vector<std::size_t> starts;
    parts.push_back(std::move(*first));
    starts.push_back(first_start);
    // Each asterisk adds one part, so n asterisks give n + 1 parts. "a*b*c" yields "a", "b" and
    // "c", while "a*" yields "a" and an empty last part.
    while (true) {
      starts.push_back(pos_);
      auto v = value(true);
      if (!v) return std::unexpected(v.error());
      parts.push_back(std::move(*v));
      if (!at('*')) break;
      ++pos_;
    }
    // "=*" leaves exactly two empty parts. "=**" leaves three and is refused below for its empty
    // middle part.
    if (parts.size() == 2 && parts[0].empty() && parts[1].empty() && starts[1] == starts[0] + 1) {
      f.kind = Filter::Kind::present;
      return f;
    }
    f.kind = Filter::Kind::substrings;
    // An empty first or last part means the value began or ended with an asterisk. The field then
    // stays unset and the encoder leaves that piece out.
    if (!parts.front().empty()) f.initial = std::move(parts.front());
    if (!parts.back().empty()) f.final_value = std::move(parts.back());
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
      // "**" would send an empty substring, which the protocol has no meaning for.
      if (parts[i].empty()) return std::unexpected(error_at(starts[i], "empty substring between '*'"));
      f.any.push_back(std::move(parts[i]));
    }
    return f;
  }

  // extensible = ( attr [dnattrs] [matchingrule] COLON EQUALS assertionvalue )
  //            / ( [dnattrs] matchingrule COLON EQUALS assertionvalue )
  // dnattrs = COLON "dn"; matchingrule = COLON oid
  Result extensible(Filter f) {
    f.kind = Filter::Kind::extensible;
    bool seen_rule = false;
    while (true) {
      if (!at(':')) return fail("expected ':'");
      ++pos_;
      if (at('=')) break;
      const std::size_t token_start = pos_;
      auto token = oid();
      if (!token) return std::unexpected(token.error());
      // Only the first "dn" ahead of a rule is the flag. In ":dn:dn:=x" the second one is taken as
      // the matching rule.
      if (!seen_rule && !f.dn_attributes && equals_ignore_case(*token, "dn")) {
        f.dn_attributes = true;
      } else if (!seen_rule) {
        f.matching_rule = std::string(*token);
        seen_rule = true;
      } else {
        return std::unexpected(error_at(token_start, "expected ':='"));
      }
    }
    if (f.attr.empty() && !seen_rule) return fail("extensible match without an attribute needs a matching rule");
    ++pos_;
    auto v = value(false);
    if (!v) return std::unexpected(v.error());
    f.value = std::move(*v);
    return f;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

using ber::context;

void encode_assertion(ber::Writer& w, std::uint8_t n, const Filter& f) {
  w.begin(context(n, true));
  w.octets(ber::tag_octet_string, f.attr);
  w.octets(ber::tag_octet_string, f.value);
  w.end();
}

}  // namespace

std::expected<Filter, Error> parse_filter(std::string_view text) { return Parser(text).parse(); }

void encode_filter(ber::Writer& w, const Filter& f) {
  switch (f.kind) {
    case Filter::Kind::and_:
    case Filter::Kind::or_:
    case Filter::Kind::not_:
      // The three kinds share one shape, a constructed tag around the encoded children. A parsed
      // "not" has exactly one child.
      w.begin(context(f.kind == Filter::Kind::and_ ? 0 : f.kind == Filter::Kind::or_ ? 1 : 2, true));
      for (const auto& c : f.children) encode_filter(w, c);
      w.end();
      return;
    case Filter::Kind::equality:
      return encode_assertion(w, 3, f);
    case Filter::Kind::substrings:
      // Two levels are opened, the outer one for the attribute and an inner sequence for the
      // pieces, hence the two end() calls. Pieces go out in the order initial, any, final. A
      // parsed filter of this kind has at least one piece.
      w.begin(context(4, true));
      w.octets(ber::tag_octet_string, f.attr);
      w.begin(ber::tag_sequence);
      if (f.initial) w.octets(context(0, false), *f.initial);
      for (const auto& a : f.any) w.octets(context(1, false), a);
      if (f.final_value) w.octets(context(2, false), *f.final_value);
      w.end();
      w.end();
      return;
    case Filter::Kind::greater_or_equal:
      return encode_assertion(w, 5, f);
    case Filter::Kind::less_or_equal:
      return encode_assertion(w, 6, f);
    case Filter::Kind::present:
      // A presence test is just the attribute description under a primitive tag, with nothing
      // nested inside.
      w.octets(context(7, false), f.attr);
      return;
    case Filter::Kind::approx:
      return encode_assertion(w, 8, f);
    case Filter::Kind::extensible:
      // Fields go out in ascending tag order. The rule and the attribute are left out when empty,
      // but the value is sent even if empty.
      w.begin(context(9, true));
      if (!f.matching_rule.empty()) w.octets(context(1, false), f.matching_rule);
      if (!f.attr.empty()) w.octets(context(2, false), f.attr);
      w.octets(context(3, false), f.value);
      // dnAttributes has DEFAULT FALSE, so it is sent only when set.
      if (f.dn_attributes) w.boolean(context(4, false), true);
      w.end();
      return;
  }
}

// Counterpart of value(): it escapes exactly the characters that is_plain refuses. "a*b" becomes
// "a\2ab", which reads back correctly because an escape takes just two digits. Other octets pass
// through unchanged, so the input must already be UTF-8 for the result to parse.
std::string escape_filter_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '(' || c == ')' || c == '*' || c == '\\' || c == '\0') {
      // The zero padding matters: NUL must become "\00", as value() requires two digits.
      out += fmt::format("\\{:02x}", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace ldapv3
