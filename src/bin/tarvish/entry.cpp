// The debug form and the ordering of SSHConfigEntry.
#include "entry.hpp"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <string_view>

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

namespace {

// The first sixteen bytes of an entry's first alias, as two big-endian numbers padded
// with zero bytes: keys order like the alias lists they come from, except that equal keys
// say nothing. They sit side by side, so that the sort does not chase every entry's
// strings, and the lists are compared only where the keys are equal.
struct SortKey {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::size_t index = 0;
};

std::uint64_t big_endian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | (i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u);
  return v;
}

SortKey sort_key(const std::vector<std::string>& aliases, std::size_t index) {
  SortKey key{.index = index};
  if (aliases.empty()) return key;
  const std::string_view first = aliases.front();
  key.high = big_endian(first);
  if (first.size() > 8) key.low = big_endian(first.substr(8));
  return key;
}

}  // namespace

std::vector<std::size_t> detail::alias_order(
    std::size_t count, const std::function<const std::vector<std::string>&(std::size_t)>& aliases_of) {
  // The positions are sorted, not the entries. std::string compares through
  // char_traits<char>, which orders as unsigned char; the vector comparison is
  // lexicographic with a prefix first. Equal lists keep the server's order by their
  // positions.
  std::vector<SortKey> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) keys.push_back(sort_key(aliases_of(i), i));
  std::ranges::sort(keys, [&](const SortKey& a, const SortKey& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    const auto order = aliases_of(a.index) <=> aliases_of(b.index);
    if (order != 0) return order < 0;
    return a.index < b.index;
  });
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].index;
  return order;
}

}  // namespace tarvish
