// SSHConfigEntry: one future Host block, as read from one sshServer entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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

// Stable sort by alias lists: element by element, texts by unsigned bytes, a prefix first.
void sort_ssh_config_entries(std::vector<SSHConfigEntry>& entries);

}  // namespace tarvish
