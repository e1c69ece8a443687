// ldap_search: one search through the LDAP client, failures described by the operation.
#include "dirlink/search.hpp"

#include <memory>
#include <utility>

namespace dirlink {

namespace {

// Copies the base and filter into owned strings, because the error travels up the call chain and
// may outlive the text behind the caller's views.
LdapOperationError search_failed(std::string_view base, ldapv3::Scope scope, std::string_view filter,
                                 std::vector<std::string> attrs, ldapv3::Error source) {
  auto operation = std::make_unique<FailedLdapOperation>(
      FailedLdapOperation::Search{std::string(base), scope, std::string(filter), std::move(attrs)});
  return LdapOperationError{LdapOperationError::OperationFailed{std::move(operation), std::move(source)}};
}

}  // namespace

std::expected<std::vector<ldapv3::SearchEntry>, LdapOperationError> ldap_search(ldapv3::Connection& ldap,
                                                                                std::string_view base,
                                                                                ldapv3::Scope scope,
                                                                                std::string_view filter,
                                                                                std::vector<std::string> attrs) {
  // attrs is passed without a move, since the failure path below still needs it to describe the
  // operation.
  auto result = ldap.search(base, scope, filter, attrs);
  if (!result) return std::unexpected(search_failed(base, scope, filter, std::move(attrs), std::move(result.error())));
  // Moves only the entries out; whatever else the client's result holds is dropped with it.
  return std::move(result->entries);
}

// Does the same as ldap_search, but hands on_entry to the client and returns no entries. Success
// carries no value, and a failure is described through search_failed in the same way.
std::expected<void, LdapOperationError> ldap_search_each(ldapv3::Connection& ldap, std::string_view base,
                                                         ldapv3::Scope scope, std::string_view filter,
                                                         std::vector<std::string> attrs,
                                                         const ldapv3::Connection::EntrySink& on_entry) {
  auto result = ldap.search(base, scope, filter, attrs, on_entry);
  if (!result) return std::unexpected(search_failed(base, scope, filter, std::move(attrs), std::move(result.error())));
  return {};
}

}  // namespace dirlink
