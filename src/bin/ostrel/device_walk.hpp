// The device walk: every device below ou=devices with its names, addresses, ports and
// stored host keys, as one KnownHostsEntry per port, name and key.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "known_hosts.hpp"
#include "ldapv3/connection.hpp"

namespace ostrel {

// Runs the device search, then per device the sshHostname address lookup (when set) and
// the key search, strictly one after another. The first failure ends the walk.
[[nodiscard]] std::expected<KnownHostsEntries, KnownHostsError> collect_known_hosts_entries(
    ldapv3::Connection& ldap, std::string_view base_dn);

// connect, the device walk, then the sorted, duplicate-free lines on standard output.
// Nothing is printed unless the whole walk succeeded.
[[nodiscard]] std::expected<void, KnownHostsError> do_search();

}  // namespace ostrel
