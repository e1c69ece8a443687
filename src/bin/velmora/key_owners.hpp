// Key-owner discovery of `generate`: the walk from the host's device entry through its
// owners, related projects, system administrators and organizations, with the trails that
// say how each owner was reached.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "ldapv3/connection.hpp"
#include "logging/debug.hpp"

namespace velmora {

// One collected DN, exactly as the referencing attribute held it, with the reference
// phrases of its first discovery, newest first.
struct KeyOwner {
  std::string dn;
  std::vector<std::string> trail;

  friend bool operator==(const KeyOwner&, const KeyOwner&) = default;
};

// KeyOwner { dn: "…", trail: ["…"] }
void debug_form(logging::DebugOut& out, const KeyOwner& owner);

// A new trail: `reference` first, then the phrases of `trail` in their order.
[[nodiscard]] std::vector<std::string> extend_trail(std::string reference, const std::vector<std::string>& trail);

// Appends `dn` with `trail` unless an owner with a byte-equal DN is already listed; the
// one listed first keeps its place and trail.
void push_key_owner_if_not_dup(std::vector<KeyOwner>& owners, const std::string& dn, std::vector<std::string> trail);

// Wraps `error` as Referenced with `dn` and `trail`; an empty trail or an error that is
// already Referenced is returned unchanged, so an error is wrapped at most once.
[[nodiscard]] AuthorizedKeysError with_trail(AuthorizedKeysError error, const std::string& dn,
                                             const std::vector<std::string>& trail);

// The class of a referenced DN, decided by its text alone.
enum class DnClass { person, project, organization, device_account, device };

// Tests the classification patterns in their fixed order against `dn` and returns the
// first class that matches, none when no pattern matches, or RegexError when a pattern
// needed for the answer does not compile (kept and reported again on every later call).
[[nodiscard]] std::expected<std::optional<DnClass>, AuthorizedKeysError> classify_dn(std::string_view dn);

// Classifies `dn` and hands it to the walker of its class; people and device accounts
// need no search. A DN of no class is UnknownDn, wrapped with `trail`.
[[nodiscard]] std::expected<void, AuthorizedKeysError> find_key_owners(ldapv3::Connection& ldap, const std::string& dn,
                                                                       const std::vector<std::string>& trail,
                                                                       std::vector<KeyOwner>& owners);

// Reads the device's owner, relatedToProject and systemAdministrator values, pushes each
// and walks it further. Errors leave wrapped with `device_dn` and `trail`.
[[nodiscard]] std::expected<void, AuthorizedKeysError> find_device_key_owners(ldapv3::Connection& ldap,
                                                                              const std::string& device_dn,
                                                                              const std::vector<std::string>& trail,
                                                                              std::vector<KeyOwner>& owners);

// Reads the project's leader, member and client values, pushes each and walks it further.
[[nodiscard]] std::expected<void, AuthorizedKeysError> find_project_key_owners(ldapv3::Connection& ldap,
                                                                               const std::string& project_dn,
                                                                               const std::vector<std::string>& trail,
                                                                               std::vector<KeyOwner>& owners);

// Reads the organization's owner and systemAdministrator values, pushes each and walks it
// further.
[[nodiscard]] std::expected<void, AuthorizedKeysError> find_organization_key_owners(
    ldapv3::Connection& ldap, const std::string& organization_dn, const std::vector<std::string>& trail,
    std::vector<KeyOwner>& owners);

// Appends the printed DNs of the people directly below "ou=people,{base_dn}" whose `o`
// equals `organization_name` (the server's matching rule), each once. Errors are not
// wrapped: there is no trail.
[[nodiscard]] std::expected<void, AuthorizedKeysError> find_organization_members(
    ldapv3::Connection& ldap, const std::string& base_dn, const std::string& organization_name,
    std::vector<std::string>& member_dns);

}  // namespace velmora
