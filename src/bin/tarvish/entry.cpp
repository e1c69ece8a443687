// The debug form and the ordering of SSHConfigEntry.
#include "entry.hpp"

#include <algorithm>
#include <numeric>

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
  // The positions are sorted, not the entries: each entry is then moved once, and no
  // buffer of entries is needed. std::string compares through char_traits<char>, which
  // orders as unsigned char; the vector comparison is lexicographic with a prefix first.
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, std::ranges::less{},
                           [&](std::size_t i) -> const std::vector<std::string>& { return entries[i].aliases; });
  // Position i takes the entry at order[i], one cycle of the permutation at a time.
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    SSHConfigEntry first = std::move(entries[start]);
    std::size_t at = start;
    while (order[at] != start) {
      const std::size_t from = order[at];
      entries[at] = std::move(entries[from]);
      order[at] = at;
      at = from;
    }
    entries[at] = std::move(first);
    order[at] = at;
  }
}

}  // namespace tarvish
