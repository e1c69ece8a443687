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

}  // namespace dirlink
