// The device walk and do_search.
#include "device_walk.hpp"

#include "common/base64.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/search.hpp"
#include "dirlink/connect.hpp"
#include "dirmodel/conversion.hpp"
#include "dirmodel/dn.hpp"
#include "ldapv3/filter.hpp"
#include "logging/logging.hpp"

namespace ostrel {
namespace {

using Names = std::vector<std::string>;
using Result = std::expected<void, KnownHostsError>;

// Walks the entries directly below ou=devices and combines each device's names, ports and keys
// into known_hosts entries. The device handler runs up to two nested searches, first for further
// addresses when sshHostname is set, then for keys, and the key handler fills the entry tables.
// Errors travel outwards through std::expected from the innermost handler to do_search, which
// writes the entries once the walk has returned them. A port equal to this constant is stored as
// no port.
constexpr std::uint16_t default_ssh_port = 22;

using common::breaks_line;

// The refusal of the first of `values` that would break its line, if one would.
std::optional<KnownHostsError::UnsafeValue> unsafe_value(const dirmodel::DistinguishedName& dn,
                                                         std::string_view attribute_name, const Names& values) {
  for (const auto& v : values) {
    if (breaks_line(v)) return KnownHostsError::UnsafeValue{dn, std::string(attribute_name)};
  }
  return std::nullopt;
}

}  // namespace

std::expected<KnownHostsEntries, KnownHostsError> collect_known_hosts_entries(ldapv3::Connection& ldap,
                                                                             std::string_view base_dn) {
  const std::string devices_base = fmt::format("ou=devices,{}", base_dn);
  KnownHostsEntries known_hosts_entries;

  // The parameters after dn correspond in order and type to the attr list of the device search
  // below; the two must change together.
  auto device_handler = [&](const dirmodel::DistinguishedName& dn, Names cn, Names ip_host_number,
                            std::optional<std::string> ssh_hostname, std::optional<std::uint16_t> ssh_port,
                            std::vector<std::uint16_t> ssh_additional_port) -> Result {
    const std::string device_dn = dirmodel::to_string(dn);
    LOG_DEBUG("ostrel", "Found device {}", device_dn);

    Names ssh_hostname_ips;
    // The first looked-up address that would break a line, refused only if it is written.
    std::optional<KnownHostsError::UnsafeValue> unsafe_ip;
    if (ssh_hostname) {
      LOG_DEBUG("ostrel", "sshHostname set to {}, searching for additional IPs in the device entry for that",
                *ssh_hostname);
      auto address_handler = [&](const dirmodel::DistinguishedName& host_dn, Names host_ips) -> Result {
        LOG_DEBUG("ostrel", "Found {} as host with additional IPs", dirmodel::to_string(host_dn));
        // Only the first find is kept and the search goes on, because failing here would also
        // refuse a device that turns out to have no keys.
        if (!unsafe_ip) unsafe_ip = unsafe_value(host_dn, "ipHostNumber", host_ips);
        for (auto& ip : host_ips) ssh_hostname_ips.push_back(std::move(ip));
        return {};
      };
      // Escaping keeps characters such as * or ) in the host name from being read as filter
      // syntax.
      const std::string filter =
          fmt::format("(&(cn={})(ipHostNumber=*))", ldapv3::escape_filter_value(*ssh_hostname));
      if (auto r = common::search<KnownHostsError>(ldap, devices_base, ldapv3::Scope::one, filter, address_handler,
                                                   common::attr<Names>("ipHostNumber"));
          !r) {
        return r;
      }
    }
    // A name that would break its line is refused with the device's first key, which is
    // when the names reach a line; a device without keys prints nothing and is no error.
    auto unsafe_name = unsafe_value(dn, "cn", cn);
    // The order of these checks decides which value is reported when several would break a line:
    // cn, ipHostNumber, sshHostname, then the looked-up addresses.
    if (!unsafe_name) unsafe_name = unsafe_value(dn, "ipHostNumber", ip_host_number);
    if (!unsafe_name && ssh_hostname && breaks_line(*ssh_hostname)) {
      unsafe_name = KnownHostsError::UnsafeValue{dn, "sshHostname"};
    }
    if (!unsafe_name) unsafe_name = std::move(unsafe_ip);

    // With additional port 2222 and no sshPort the list is 2222, 22. A port named in both
    // attributes appears twice here, and its duplicate entries go in sort_and_dedup.
    std::vector<std::uint16_t> ports = ssh_additional_port;
    ports.push_back(ssh_port.value_or(default_ssh_port));
    // The device's names and port texts, put into the list with its first key.
    std::vector<KnownHostsEntries::Index> names;
    std::vector<KnownHostsEntries::Index> port_texts;

    auto key_handler = [&](const dirmodel::DistinguishedName& key_dn, std::string ssh_public_key_type,
                           dirmodel::Binary ssh_public_key_content) -> Result {
      LOG_DEBUG("ostrel", "Found ssh key entry {}", dirmodel::to_string(key_dn));
      // Comes before anything is added to the tables, so a refused device leaves no names or ports
      // in them.
      if (unsafe_name) return std::unexpected(*unsafe_name);
      if (breaks_line(ssh_public_key_type)) {
        return std::unexpected(KnownHostsError::UnsafeValue{key_dn, "sshPublicKeyType"});
      }
      // An empty port_texts marks the device's first key. It cannot stay empty afterwards, because
      // ports holds at least the main port, whereas names stays empty for a device without any
      // name.
      if (port_texts.empty()) {
        for (const std::uint16_t port : ports) {
          port_texts.push_back(known_hosts_entries.add_port(
              port == default_ssh_port ? std::nullopt : std::optional<std::string>(std::to_string(port))));
        }
        if (ssh_hostname) names.push_back(known_hosts_entries.add_name(*ssh_hostname));
        for (const auto& name : cn) names.push_back(known_hosts_entries.add_name(name));
        for (const auto& name : ssh_hostname_ips) names.push_back(known_hosts_entries.add_name(name));
        for (const auto& name : ip_host_number) names.push_back(known_hosts_entries.add_name(name));
      }
      // The key is stored once and its index shared: two ports and three names give six entries
      // that refer to the same key text.
      const auto key =
          known_hosts_entries.add_key(ssh_public_key_type, common::base64_encode(ssh_public_key_content.bytes));
      for (const auto port : port_texts) {
        for (const auto name : names) known_hosts_entries.add(name, port, key);
      }
      return {};
    };
    // Keys lie below the device's own entry. The outcome of this search is also the outcome of the
    // device handler, so a refused or unreadable key ends the outer search too.
    return common::search<KnownHostsError>(ldap, fmt::format("ou=sshkeys,{}", device_dn), ldapv3::Scope::one,
                                           "(objectClass=sshPublicKey)", key_handler,
                                           common::attr<std::string>("sshPublicKeyType"),
                                           common::attr<dirmodel::Binary>("sshPublicKeyContent"));
  };

  if (auto r = common::search<KnownHostsError>(
          ldap, devices_base, ldapv3::Scope::one, "(objectClass=*)", device_handler, common::attr<Names>("cn"),
          common::attr<Names>("ipHostNumber"), common::attr<std::optional<std::string>>("sshHostname"),
          common::attr<std::optional<std::uint16_t>>("sshPort"),
          common::attr<std::vector<std::uint16_t>>("sshAdditionalPort"));
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  return known_hosts_entries;
}

std::expected<void, KnownHostsError> do_search() {
  // Owns the connection that the walk uses by reference, so it has to live until the walk returns.
  auto connected = dirlink::connect();
  if (!connected) return std::unexpected(KnownHostsError(std::move(connected.error())));
  auto entries = collect_known_hosts_entries(connected->ldap, connected->base_dn);
  if (!entries) return std::unexpected(std::move(entries.error()));
  write_known_hosts_entries(std::move(*entries));
  return {};
}

}  // namespace ostrel
