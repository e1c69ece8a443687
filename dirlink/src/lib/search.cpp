// ldap_search: one search through the LDAP client, failures described by the operation.
#include "dirlink/search.hpp"

#include <memory>
#include <utility>

namespace dirlink {

std::expected<std::vector<ldapv3::SearchEntry>, LdapOperationError> ldap_search(ldapv3::Connection& ldap,
                                                                                std::string_view base,
                                                                                ldapv3::Scope scope,
                                                                                std::string_view filter,
                                                                                std::vector<std::string> attrs) {
  auto result = ldap.search(base, scope, filter, attrs);
  if (!result) {
    auto operation = std::make_unique<FailedLdapOperation>(
        FailedLdapOperation::Search{std::string(base), scope, std::string(filter), std::move(attrs)});
    return std::unexpected(
        LdapOperationError{LdapOperationError::OperationFailed{std::move(operation), std::move(result.error())}});
  }
  return std::move(result->entries);
}

}  // namespace dirlink
