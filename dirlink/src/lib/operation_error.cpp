// Texts of failed operations, the noSuchObject classification and its DN helpers.
#include "dirlink/operation_error.hpp"
#include "ldapv3/utf8.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace dirlink {
namespace {

// Both display() and no_such_object() send this code to NoSuchObject::classify, and
// result_code_name has no entry for it.
constexpr std::uint32_t no_such_object_code = 32;

// ICU's U8_ macros work on unsigned bytes; where char is signed, bytes from 0x80 up would be read
// as negative numbers.
const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Trims Unicode white space; an invalid UTF-8 sequence at either end stops the trimming.
std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::int32_t i = 0;
    // The window is capped at the longest encoding of one character, so the int32_t offsets ICU
    // uses stay small however long the text is.
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(s.size() - start, U8_MAX_LENGTH));
    UChar32 c;
    U8_NEXT(bytes(s) + start, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start += static_cast<std::size_t>(i);
  }
  std::size_t end = s.size();
  while (end > start) {
    // A window of the last few bytes always holds the whole last character.
    const std::size_t from = std::max(start, end - std::min<std::size_t>(end, U8_MAX_LENGTH));
    auto i = static_cast<std::int32_t>(end - from);
    UChar32 c;
    // U8_PREV moves i back to the first byte of the last character, which makes from + i the new
    // end. For "a " the window starts at 0, i goes from 2 to 1 and end becomes 1.
    U8_PREV(bytes(s) + from, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = from + static_cast<std::size_t>(i);
  }
  return s.substr(start, end - start);
}

// The full Unicode lowercase mapping of the root locale. Bytes that are not UTF-8 are
// kept as they are, so that different invalid texts never normalise to the same one.
std::string lowercase(std::string_view s) {
  // This check has to come before the conversion, because fromUTF8 replaces ill-formed bytes with
  // U+FFFD and different invalid texts could then become equal.
  if (!ldapv3::is_valid_utf8(s)) return std::string(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string join(auto first, auto last, std::string_view separator) {
  std::string out;
  for (auto it = first; it != last; ++it) {
    if (it != first) out.append(separator);
    out.append(*it);
  }
  return out;
}

std::string shell_word(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    // A single-quoted shell word cannot hold a single quote, so each one closes the word, adds an
    // escaped quote and opens the word again: O'Neil becomes 'O'\''Neil'. An empty value becomes
    // '' and still counts as an argument.
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// Requires the Search alternative; std::get throws std::bad_variant_access for another one.
const FailedLdapOperation::Search& search_of(const FailedLdapOperation& operation) {
  return std::get<FailedLdapOperation::Search>(operation.value);
}

}  // namespace

// Splits at commas that no backslash protects and trims each piece; the backslashes stay in the
// text. The DN cn=a\,b, dc=x gives cn=a\,b and dc=x.
std::vector<std::string> split_dn(std::string_view dn) {
  std::vector<std::string> components;
  std::size_t start = 0;
  bool escaped = false;
  // Byte by byte is enough: an escaped multi-byte character continues with bytes that are
  // never a comma.
  for (std::size_t i = 0; i < dn.size(); ++i) {
    // Testing this first makes a backslash cover exactly one byte: in a\\,b the second backslash
    // is itself the escaped byte, so the comma still splits.
    if (escaped) {
      escaped = false;
    } else if (dn[i] == '\\') {
      escaped = true;
    } else if (dn[i] == ',') {
      components.emplace_back(trim(dn.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::string_view rest = trim(dn.substr(start));
  // A blank DN has no components, but an empty piece after a comma is kept: "dc=x," gives "dc=x"
  // and "".
  if (!rest.empty() || !components.empty()) components.emplace_back(rest);
  return components;
}

// Builds a form for comparison only; messages keep the original spelling. Each part between plus
// signs is split at its first equals sign, then both sides are trimmed and lowercased, so "CN =
// Ann + UID=7" becomes "cn=ann+uid=7". The order of the parts is kept.
std::string normalize_rdn(std::string_view rdn) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = rdn.find('+', start);
    std::string_view part = rdn.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (const std::size_t eq = part.find('='); eq != std::string_view::npos) {
      out += lowercase(trim(part.substr(0, eq)));
      out += '=';
      out += lowercase(trim(part.substr(eq + 1)));
    } else {
      out += lowercase(trim(part));
    }
    if (plus == std::string_view::npos) break;
    out += '+';
    start = plus + 1;
  }
  return out;
}

// Works out how much of the requested DN exists by checking that the matched DN is a proper suffix
// of it, component by component. The number of leading components left over, k, decides the kind.
NoSuchObject NoSuchObject::classify(std::string_view requested, std::string_view matched) {
  auto result = [&](NoSuchObjectKind kind) {
    return NoSuchObject{std::string(requested), std::string(matched), std::move(kind)};
  };
  // Must come first: an empty matched DN has no components, so the suffix loop below would accept
  // it without comparing anything.
  if (trim(matched).empty()) return result(NoSuchObjectKind::NothingMatched{});

  const std::vector<std::string> r = split_dn(requested);
  const std::vector<std::string> m = split_dn(matched);
  // A matched DN that is not shorter cannot be an ancestor. Returning here also keeps k at 1 or
  // more, so neither subtraction below can wrap.
  if (m.size() >= r.size()) return result(NoSuchObjectKind::Unclassified{});

  const std::size_t k = r.size() - m.size();
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (normalize_rdn(r[k + i]) != normalize_rdn(m[i])) return result(NoSuchObjectKind::Unclassified{});
  }
  if (k == 1) return result(NoSuchObjectKind::EntryMissing{});
  // Component k - 1 sits directly below the deepest existing entry. With ou=a,ou=b,dc=x,dc=y
  // requested and dc=x,dc=y matched, k is 2 and the first missing DN is ou=b,dc=x,dc=y.
  return result(NoSuchObjectKind::AncestorMissing{join(r.begin() + static_cast<std::ptrdiff_t>(k - 1), r.end(), ",")});
}

std::optional<NoSuchObject> no_such_object(const LdapOperationError& e) {
  const auto& failed = std::get<LdapOperationError::OperationFailed>(e.value);
  const ldapv3::LdapResult* result = failed.source.server_result();
  // An error without a server result has no code to classify, so it gives nullopt just like any
  // other result code.
  if (result == nullptr || result->rc != no_such_object_code) return std::nullopt;
  return NoSuchObject::classify(search_of(*failed.operation).base, result->matched);
}

std::string_view scope_name(ldapv3::Scope scope) {
  switch (scope) {
    case ldapv3::Scope::base:
      return "base";
    case ldapv3::Scope::one:
      return "one";
    case ldapv3::Scope::sub:
      return "sub";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new scope is not handled.
  return "base";
}

std::string_view result_code_name(std::uint32_t rc) {
  switch (rc) {
    case 0: return "success";
    case 1: return "operationsError";
    case 2: return "protocolError";
    case 3: return "timeLimitExceeded";
    case 4: return "sizeLimitExceeded";
    case 5: return "compareFalse";
    case 6: return "compareTrue";
    case 7: return "authMethodNotSupported";
    case 8: return "strongerAuthRequired";
    case 10: return "referral";
    case 11: return "adminLimitExceeded";
    case 12: return "unavailableCriticalExtension";
    case 13: return "confidentialityRequired";
    case 14: return "saslBindInProgress";
    case 16: return "noSuchAttribute";
    case 17: return "undefinedAttributeType";
    case 18: return "inappropriateMatching";
    case 19: return "constraintViolation";
    case 20: return "attributeOrValueExists";
    case 21: return "invalidAttributeSyntax";
    case 33: return "aliasProblem";
    case 34: return "invalidDNSyntax";
    case 36: return "aliasDereferencingProblem";
    case 48: return "inappropriateAuthentication";
    case 49: return "invalidCredentials";
    case 50: return "insufficientAccessRights";
    case 51: return "busy";
    case 52: return "unavailable";
    case 53: return "unwillingToPerform";
    case 54: return "loopDetect";
    case 64: return "namingViolation";
    case 65: return "objectClassViolation";
    case 66: return "notAllowedOnNonLeaf";
    case 67: return "notAllowedOnRDN";
    case 68: return "entryAlreadyExists";
    case 69: return "objectClassModsProhibited";
    case 71: return "affectsMultipleDSAs";
    case 80: return "other";
    case 88: return "abandoned";
    case 122: return "assertionFailed";
    case 16654: return "noOperation";
    default: return "unknown";
  }
}

// The base and filter are quoted because characters such as parentheses, & and * mean something to
// the shell. Base dc=x, filter (uid=a) and attribute cn end in: -b 'dc=x' -s sub '(uid=a)' cn.
std::string ldapsearch_command(const FailedLdapOperation& operation) {
  const auto& s = search_of(operation);
  return fmt::format("ldapsearch -Q -LLL -o ldif-wrap=no -b {} -s {} {} {}", shell_word(s.base), scope_name(s.scope),
                     shell_word(s.filter), join(s.attrs.begin(), s.attrs.end(), " "));
}

namespace detail {

std::string display(const FailedLdapOperation& operation) {
  const auto& s = search_of(operation);
  return fmt::format("LDAP search (base: '{}', scope: {}, filter: '{}', attributes: {})", s.base, scope_name(s.scope),
                     s.filter, s.attrs.empty() ? std::string("all") : join(s.attrs.begin(), s.attrs.end(), " "));
}

std::string display(const NoSuchObject& n) {
  using K = NoSuchObjectKind;
  return std::visit(
      [&](const auto& kind) {
        using V = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<V, K::EntryMissing>) {
          return fmt::format("entry '{}' does not exist (noSuchObject, its parent '{}' does exist)", n.requested,
                             n.matched);
        } else if constexpr (std::is_same_v<V, K::AncestorMissing>) {
          return fmt::format("'{}' does not exist, so neither does '{}' (noSuchObject, deepest existing ancestor: '{}')",
                             kind.first_missing, n.requested, n.matched);
        } else if constexpr (std::is_same_v<V, K::NothingMatched>) {
          return fmt::format(
              "no part of '{}' exists on this server, not even the base of the directory (noSuchObject without "
              "matched DN); check the server and the base DN, entries hidden by access controls look the same",
              n.requested);
        } else {
          // A kind added to the variant without its own branch fails to compile here instead of
          // getting the Unclassified text.
          static_assert(std::is_same_v<V, K::Unclassified>);
          return fmt::format("'{}' does not exist (noSuchObject, matched DN reported by the server: '{}')", n.requested,
                             n.matched);
        }
      },
      n.kind.value);
}

std::string display(const LdapOperationError& e) {
  const auto& failed = std::get<LdapOperationError::OperationFailed>(e.value);
  // The operation pointer must not be null; search_failed in search.cpp always fills it.
  const FailedLdapOperation& operation = *failed.operation;
  std::string detail;
  if (const ldapv3::LdapResult* r = failed.source.server_result()) {
    if (r->rc == no_such_object_code) {
      // The classified text already names the matched DN, so only the other branch appends it, and
      // only when it is not empty.
      detail = display(NoSuchObject::classify(search_of(operation).base, r->matched));
    } else {
      detail = fmt::format("rc={} ({})", r->rc, result_code_name(r->rc));
      if (!r->matched.empty()) detail += fmt::format(" (matched DN: '{}')", r->matched);
    }
    if (!r->text.empty()) detail += fmt::format(", server message: {}", r->text);
    // The command is added only when a server answered; other failures print just their source
    // error.
    detail += fmt::format("\n  to reproduce: {}", ldapsearch_command(operation));
  } else {
    detail = fmt::format("{}", failed.source);
  }
  return fmt::format("{} failed: {}", display(operation), detail);
}

}  // namespace detail

}  // namespace dirlink
