// The one search operation of the suite: every entry of one LDAP search, or the failed
// operation with the client's error.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "dirlink/operation_error.hpp"
#include "ldapv3/connection.hpp"
#include "ldapv3/search_entry.hpp"

namespace dirlink {

// Runs one search (neverDerefAliases, no size or time limit, no controls) and returns its
// entries in the server's order. Every failure, a result other than success included, is
// `OperationFailed` describing this search; entries already received are then dropped.
// Search result references produce no entries.
[[nodiscard]] std::expected<std::vector<ldapv3::SearchEntry>, LdapOperationError> ldap_search(
    ldapv3::Connection& ldap, std::string_view base, ldapv3::Scope scope, std::string_view filter,
    std::vector<std::string> attrs);

// The same search, handing each entry to `on_entry` as soon as it is received (in the
// server's order, on the calling thread) instead of returning them all at the end, so that
// the caller can work on the entries while the rest arrive. The failures are the same;
// entries handed over before one are not taken back, so nothing may be done with them
// that shows before the search has succeeded.
[[nodiscard]] std::expected<void, LdapOperationError> ldap_search_each(
    ldapv3::Connection& ldap, std::string_view base, ldapv3::Scope scope, std::string_view filter,
    std::vector<std::string> attrs, const ldapv3::Connection::EntrySink& on_entry);

}  // namespace dirlink
