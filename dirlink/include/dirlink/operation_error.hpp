// The failure of a directory operation and its explanation: the result code by name, the
// noSuchObject classification and an ldapsearch command line that reproduces the search.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ldapv3/error.hpp"
#include "ldapv3/search_entry.hpp"

namespace dirlink {

// Which operation failed.
struct FailedLdapOperation {
  struct Search {
    std::string base;
    ldapv3::Scope scope = ldapv3::Scope::base;
    std::string filter;
    std::vector<std::string> attrs;
  };

  using Variant = std::variant<Search>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  FailedLdapOperation(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  Variant value;
};

struct LdapOperationError {
  struct OperationFailed {
    std::unique_ptr<FailedLdapOperation> operation;  // never null
    ldapv3::Error source;
  };

  using Variant = std::variant<OperationFailed>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  LdapOperationError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  Variant value;
};

// Which part of a requested DN a noSuchObject result says is missing.
struct NoSuchObjectKind {
  // The requested entry's parent exists.
  struct EntryMissing {
    friend bool operator==(const EntryMissing&, const EntryMissing&) = default;
  };
  struct AncestorMissing {
    std::string first_missing;  // the topmost missing DN
    friend bool operator==(const AncestorMissing&, const AncestorMissing&) = default;
  };
  // The server reported no matched DN.
  struct NothingMatched {
    friend bool operator==(const NothingMatched&, const NothingMatched&) = default;
  };
  // The matched DN is not a proper ancestor of the requested DN.
  struct Unclassified {
    friend bool operator==(const Unclassified&, const Unclassified&) = default;
  };

  using Variant = std::variant<EntryMissing, AncestorMissing, NothingMatched, Unclassified>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  NoSuchObjectKind(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  friend bool operator==(const NoSuchObjectKind&, const NoSuchObjectKind&) = default;

  Variant value;
};

struct NoSuchObject {
  std::string requested;  // as given, untrimmed
  std::string matched;    // as the server sent it
  NoSuchObjectKind kind;

  // Compares the matched DN with the tail of the requested DN component by component,
  // ignoring case and white space around separators. Never fails.
  static NoSuchObject classify(std::string_view requested, std::string_view matched);
};

// The noSuchObject classification when `e` is a server result with code 32; none for
// every other error.
std::optional<NoSuchObject> no_such_object(const LdapOperationError& e);

// The DN's components split at unescaped commas, each trimmed of Unicode white space.
// Escapes are kept, not decoded; empty components stay ("a," gives "a" and "").
std::vector<std::string> split_dn(std::string_view dn);

// The RDN with each "+"-separated part's type and value trimmed and fully lowercased.
std::string normalize_rdn(std::string_view rdn);

// "base", "one" or "sub".
std::string_view scope_name(ldapv3::Scope scope);

// The LDAP name of a result code, "unknown" for codes without one.
std::string_view result_code_name(std::uint32_t rc);

// One command line that repeats the failed search with ldapsearch.
std::string ldapsearch_command(const FailedLdapOperation& operation);

namespace detail {
std::string display(const FailedLdapOperation& operation);
std::string display(const NoSuchObject& no_such_object);
std::string display(const LdapOperationError& error);
}  // namespace detail

}  // namespace dirlink

template <>
struct fmt::formatter<dirlink::FailedLdapOperation> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dirlink::FailedLdapOperation& v, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", dirlink::detail::display(v));
  }
};

template <>
struct fmt::formatter<dirlink::NoSuchObject> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dirlink::NoSuchObject& v, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", dirlink::detail::display(v));
  }
};

template <>
struct fmt::formatter<dirlink::LdapOperationError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const dirlink::LdapOperationError& v, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", dirlink::detail::display(v));
  }
};
