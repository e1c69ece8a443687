// SSHConfigEntry: one future Host block, as read from one sshServer entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logging/debug.hpp"

namespace tarvish {

struct SSHConfigEntry {
  std::string dn{};
  std::optional<std::string> host_name{};
  std::vector<std::string> aliases{};
  std::optional<std::string> address_family{};
  std::optional<std::uint16_t> port{};
  std::optional<std::string> user{};
  std::optional<std::string> proxy_command{};
  std::optional<bool> forward_x11{};
  std::optional<bool> forward_x11_trusted{};
  std::optional<bool> forward_agent{};
  std::vector<std::string> local_forward{};
  std::vector<std::string> remote_forward{};
  std::optional<std::string> key_exchange_algorithms{};
  std::optional<std::string> host_key_algorithms{};
  std::optional<std::string> pubkey_accepted_algorithms{};
  std::optional<std::string> message_authentication_codes{};
  std::optional<std::string> ciphers{};

  // How many leading `aliases` came from cn (the rest from sshAlias), so that an unsafe
  // alias names its attribute. Bookkeeping only: not part of the debug form.
  std::size_t cn_count = 0;

  bool operator==(const SSHConfigEntry&) const = default;
};

void debug_form(logging::DebugOut& out, const SSHConfigEntry& entry);

namespace detail {

// The positions of `count` alias lists in sorted order; `aliases_of(i)` is the i-th list.
std::vector<std::size_t> alias_order(std::size_t count,
                                     const std::function<const std::vector<std::string>&(std::size_t)>& aliases_of);

// Position i takes the element at order[i], one cycle of the permutation at a time, so
// that each element is moved once and no second list is needed.
template <class T>
void permute(std::vector<T>& v, std::vector<std::size_t> order) {
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    T first = std::move(v[start]);
    std::size_t at = start;
    while (order[at] != start) {
      const std::size_t from = order[at];
      v[at] = std::move(v[from]);
      order[at] = at;
      at = from;
    }
    v[at] = std::move(first);
    order[at] = at;
  }
}

}  // namespace detail

// Stable sort by alias lists (the member `aliases`): element by element, texts by unsigned
// bytes, a prefix first.
template <class T>
void sort_by_aliases(std::vector<T>& entries) {
  detail::permute(entries, detail::alias_order(entries.size(), [&](std::size_t i) -> const std::vector<std::string>& {
    return entries[i].aliases;
  }));
}

inline void sort_ssh_config_entries(std::vector<SSHConfigEntry>& entries) { sort_by_aliases(entries); }

}  // namespace tarvish
