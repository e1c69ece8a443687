// The debug form and the ordering of SSHConfigEntry.
#include "entry.hpp"

#include <algorithm>

namespace tarvish {

void debug_form(logging::DebugOut& out, const SSHConfigEntry& entry) {
  out.record("SSHConfigEntry")
      .field("dn", entry.dn)
      .field("host_name", entry.host_name)
      .field("aliases", entry.aliases)
      .field("address_family", entry.address_family)
      .field("port", entry.port)
      .field("user", entry.user)
      .field("proxy_command", entry.proxy_command)
      .field("forward_x11", entry.forward_x11)
      .field("forward_x11_trusted", entry.forward_x11_trusted)
      .field("forward_agent", entry.forward_agent)
      .field("local_forward", entry.local_forward)
      .field("remote_forward", entry.remote_forward)
      .field("key_exchange_algorithms", entry.key_exchange_algorithms)
      .field("host_key_algorithms", entry.host_key_algorithms)
      .field("pubkey_accepted_algorithms", entry.pubkey_accepted_algorithms)
      .field("message_authentication_codes", entry.message_authentication_codes)
      .field("ciphers", entry.ciphers)
      .finish();
}

void sort_ssh_config_entries(std::vector<SSHConfigEntry>& entries) {
  // std::string compares through char_traits<char>, which orders as unsigned char; the
  // vector comparison is lexicographic with a prefix first.
  std::ranges::stable_sort(entries, std::ranges::less{}, &SSHConfigEntry::aliases);
}

}  // namespace tarvish
