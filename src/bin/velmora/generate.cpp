// The generate run.
#include "generate.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/search.hpp"
#include "dirlink/connect.hpp"
#include "dirmodel/dn.hpp"
#include "key_owners.hpp"
#include "keys.hpp"
#include "ldapv3/filter.hpp"
#include "logging/logging.hpp"
#include "writer.hpp"

namespace velmora {

// Builds the set of SSH keys that the options ask for and passes it to the authorized_keys writer.
// One directory connection serves the whole run, and every source appends to the same KeyList,
// whose push_if_not_dup drops repeats, so sources may overlap and the order of the blocks decides
// the order of the keys. Most sources name a DN directly; the host's standard keys come from the
// owner walk and organizations from a member search. The first error returns at once, before the
// writer is called.
std::string escape_dn_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\0') {
      out += "\\00";
      continue;
    }
    const bool special = c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' || c == '\\';
    const bool at_start = i == 0 && (c == ' ' || c == '#');
    const bool at_end = i + 1 == value.size() && c == ' ';
    if (special || at_start || at_end) out += '\\';
    out += c;
  }
  return out;
}

namespace {

// The deploy-key entries that name this host and user in `host_attr` and `user_attr`.
std::expected<void, AuthorizedKeysError> load_deploy_keys(ldapv3::Connection& ldap, const std::string& base_dn,
                                                         const Generate& o, std::string_view host_attr,
                                                         std::string_view user_attr, bool via,
                                                         KeyList& ssh_keys) {
  // The fqdn part is escaped for the DN and then, with the rest of the RDN, for the filter;
  // the base DN came whole from the server and goes in as it is.
  const std::string device_rdn_value = ldapv3::escape_filter_value(escape_dn_value(o.fqdn));
  // The device DN is a value inside the filter here, so a backslash from DN escaping is escaped
  // again: the fqdn "a,b" becomes "a\,b" and then "a\5c,b". The uid stands alone as an attribute
  // value and needs the filter escape only.
  const std::string filter =
      fmt::format("(&(objectClass=jenkinsHostDeployKey)({}=cn={},ou=devices,{})({}={}))", host_attr,
                  device_rdn_value, base_dn, user_attr, ldapv3::escape_filter_value(o.uid));
  // Each deploy-key entry is itself a key owner: the callback loads the keys below it, and a
  // failure there is returned to the search.
  return common::search<AuthorizedKeysError>(
      ldap, fmt::format("ou=devices,{}", base_dn), ldapv3::Scope::sub, filter,
      [&](const dirmodel::DistinguishedName& dn, std::string cn) -> std::expected<void, AuthorizedKeysError> {
        const std::string entry_dn = dirmodel::to_string(dn);
        if (via) {
          LOG_DEBUG("velmora", "Found deploy key (via) {} {}", cn, entry_dn);
        } else {
          LOG_DEBUG("velmora", "Found deploy key {}: {}", cn, entry_dn);
        }
        return load_ssh_keys(ldap, entry_dn, ssh_keys);
      },
      common::attr<std::string>("cn"));
}

}  // namespace

std::expected<void, AuthorizedKeysError> generate(const Generate& o) {
  KeyList ssh_keys;

  auto connected = dirlink::connect();
  if (!connected) return std::unexpected(std::move(connected.error()));
  // Both references point into `connected`, which therefore has to outlive every search below.
  ldapv3::Connection& ldap = connected->ldap;
  const std::string& base_dn = connected->base_dn;
  // Escaped once for the DNs built in this function. load_deploy_keys starts from the raw o.fqdn,
  // since passing it this value would escape it twice.
  const std::string fqdn = escape_dn_value(o.fqdn);

  if (o.include_root_key) {
    LOG_DEBUG("velmora", "Loading device root user SSH keys");
    auto loaded = load_ssh_keys(ldap, fmt::format("uid=root,ou=accounts,cn={},ou=devices,{}", fqdn, base_dn), ssh_keys);
    if (!loaded) return loaded;
  }

  if (o.include_self_key) {
    LOG_DEBUG("velmora", "Loading self SSH keys");
    auto loaded = load_ssh_keys(
        ldap, fmt::format("uid={},ou=accounts,cn={},ou=devices,{}", escape_dn_value(o.uid), fqdn, base_dn), ssh_keys);
    if (!loaded) return loaded;
  }

  // An entry that names the host and user in both attribute pairs is loaded by both searches; the
  // second pass adds no duplicates.
  if (o.include_jenkins_keys) {
    auto direct = load_deploy_keys(ldap, base_dn, o, "deployHost", "deployUser", false, ssh_keys);
    if (!direct) return direct;
    auto via = load_deploy_keys(ldap, base_dn, o, "deployViaHost", "deployViaUser", true, ssh_keys);
    if (!via) return via;
  }

  // These are complete DNs, so they are not escaped, and only their own keys are loaded: no owners
  // are followed from them.
  for (const auto& key_owner : o.key_owners) {
    LOG_DEBUG("velmora", "Loading keys for explicitly specified key owner {}", key_owner);
    auto loaded = load_ssh_keys(ldap, key_owner, ssh_keys);
    if (!loaded) return loaded;
  }

  if (o.include_host_standard_keys) {
    const std::string device_dn = fmt::format("cn={},ou=devices,{}", fqdn, base_dn);
    std::vector<KeyOwner> owners;
    // The empty trail marks the device as the starting point, so an error about the device itself
    // comes back unwrapped.
    auto found = find_device_key_owners(ldap, device_dn, {}, owners);
    if (!found) return found;
    // The list also holds the projects and organizations met on the way, and their keys are loaded
    // just like a person's.
    for (const auto& owner : owners) {
      LOG_DEBUG("velmora", "Found device key owner {}", owner.dn);
      auto loaded = load_ssh_keys(ldap, owner.dn, ssh_keys);
      if (!loaded) return std::unexpected(with_trail(std::move(loaded.error()), owner.dn, owner.trail));
    }
  }

  for (const auto& organization : o.organizations) {
    LOG_DEBUG("velmora", "Loading keys for explicitly specified organization {}", organization);
    std::vector<std::string> org_member_dns;
    auto found = find_organization_members(ldap, base_dn, organization, org_member_dns);
    if (!found) return found;
    for (const auto& member_dn : org_member_dns) {
      LOG_DEBUG("velmora", "Found organization member {}", member_dn);
      auto loaded = load_ssh_keys(ldap, member_dn, ssh_keys);
      if (!loaded) return loaded;
    }
  }

  // Built whatever the log level, so a key list that cannot be written fails every run alike.
  auto json = keys_to_json(ssh_keys.keys());
  if (!json) return std::unexpected(std::move(json.error()));
  LOG_DEBUG("velmora", "{}", *json);

  // take() is called on an rvalue, so ssh_keys must not be used after this.
  return print_authorized_keys(o, std::move(ssh_keys).take());
}

}  // namespace velmora
