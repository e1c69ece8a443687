// The ssh_config writer: keyword lines in a fixed order, the version rules, the
// "{{uid}}" rule and the print rule.
#include "writer.hpp"

#include <string_view>

#include <fmt/format.h>

#include "logging/logging.hpp"

namespace tarvish {
namespace {

constexpr std::string_view placeholder = "{{uid}}";

common::OpenSshVersion fixed_version(std::string_view text) {
  auto v = common::OpenSshVersion::parse(text);
  if (!v) logging::internal_failure(fmt::format("fixed OpenSSH version {} does not parse", text));
  return *v;
}

// A line feed, carriage return or NUL would end the line early and let the rest of the
// value pose as further configuration.
bool unsafe(std::string_view value) {
  return value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

// The lines of one block. The first unsafe value is kept and ends the block when it is
// finished; later lines are not checked.
class Block {
 public:
  explicit Block(const SSHConfigEntry& entry) : entry_(entry) {}

  // Adds "  KEYWORD VALUE", the value coming from `attribute`.
  void add(std::string_view keyword, std::string_view attribute, std::string_view value) {
    if (!check(attribute, value)) return;
    lines_.push_back(fmt::format("  {} {}", keyword, value));
  }
  // False, remembering the attribute, when the value is unsafe or an earlier one was.
  bool check(std::string_view attribute, std::string_view value) {
    if (unsafe_attribute_) return false;
    if (unsafe(value)) unsafe_attribute_ = std::string(attribute);
    return !unsafe_attribute_;
  }
  bool clean() const { return !unsafe_attribute_; }
  void add_raw(std::string line) { lines_.push_back(std::move(line)); }

  std::expected<std::vector<std::string>, SSHConfigError> finish() && {
    if (unsafe_attribute_) return std::unexpected(SSHConfigError::UnsafeValue{entry_.dn, *unsafe_attribute_});
    return std::move(lines_);
  }

 private:
  const SSHConfigEntry& entry_;
  std::vector<std::string> lines_;
  std::optional<std::string> unsafe_attribute_;
};

std::string_view yes_no(bool v) { return v ? "yes" : "no"; }

std::string replace_placeholder(std::string_view line, std::string_view uid) {
  std::string out;
  std::size_t from = 0;
  for (auto at = line.find(placeholder); at != std::string_view::npos; at = line.find(placeholder, from)) {
    out.append(line.substr(from, at - from));
    out.append(uid);
    from = at + placeholder.size();
  }
  out.append(line.substr(from));
  return out;
}

}  // namespace

std::expected<std::optional<std::string>, SSHConfigError> ssh_config_block(const SSHConfigEntry& entry,
                                                                          const common::OpenSshVersion& version,
                                                                          const Options& options) {
  static const common::OpenSshVersion v7_0 = fixed_version("7.0p1");
  static const common::OpenSshVersion v8_5 = fixed_version("8.5p1");
  const bool at_least_7_0 = version >= v7_0;
  const bool at_least_8_5 = version >= v8_5;
  Block block(entry);

  for (std::size_t i = 0; i < entry.aliases.size(); ++i) {
    block.check(i < entry.cn_count ? "cn" : "sshAlias", entry.aliases[i]);
  }
  block.add_raw(fmt::format("Host {}", fmt::join(entry.aliases, " ")));
  if (entry.host_name) block.add("Hostname", "sshHostname", *entry.host_name);
  // Only "inet" or "inet6" is ever written, so any other value is refused as a family,
  // line breaks included; an earlier unsafe value still ends the block first.
  if (entry.address_family && block.clean()) {
    const std::string& family = *entry.address_family;
    if (family != "inet" && family != "inet6") {
      return std::unexpected(SSHConfigError::InvalidAddressFamily{entry.dn, family});
    }
    block.add_raw(fmt::format("  AddressFamily {}", family));
  }
  if (entry.port) block.add_raw(fmt::format("  Port {}", *entry.port));
  if (entry.user) block.add("User", "sshUser", *entry.user);
  if (entry.proxy_command) block.add("ProxyCommand", "sshProxyCommand", *entry.proxy_command);
  if (entry.forward_x11) block.add_raw(fmt::format("  ForwardX11 {}", yes_no(*entry.forward_x11)));
  if (entry.forward_x11_trusted) {
    block.add_raw(fmt::format("  ForwardX11Trusted {}", yes_no(*entry.forward_x11_trusted)));
  }
  if (entry.forward_agent) block.add_raw(fmt::format("  ForwardAgent {}", yes_no(*entry.forward_agent)));
  for (const auto& forward : entry.local_forward) block.add("LocalForward", "sshLocalForward", forward);
  for (const auto& forward : entry.remote_forward) block.add("RemoteForward", "sshRemoteForward", forward);

  // Before 7.0p1 a "+" (extend the default set) is not understood.
  const auto extension_rule = [&](std::string_view keyword, std::string_view attribute,
                                  const std::optional<std::string>& value) {
    if (!value) return;
    if (!at_least_7_0 && value->find('+') != std::string::npos) {
      LOG_DEBUG("tarvish", "Skipping {} {} since this OpenSSH version does not support extending the default set",
                keyword, *value);
      return;
    }
    block.add(keyword, attribute, *value);
  };
  extension_rule("KexAlgorithms", "sshKexAlgorithms", entry.key_exchange_algorithms);
  if (entry.host_key_algorithms) {
    if (at_least_7_0) {
      block.add("HostKeyAlgorithms", "sshHostKeyAlgorithms", *entry.host_key_algorithms);
    } else {
      LOG_DEBUG("tarvish", "Skipping HostKeyAlgorithms {} because this version of OpenSSH does not support that option",
                *entry.host_key_algorithms);
    }
  }
  if (entry.pubkey_accepted_algorithms) {
    const std::string& value = *entry.pubkey_accepted_algorithms;
    if (at_least_8_5) {
      block.add("PubkeyAcceptedAlgorithms", "sshPubkeyAcceptedAlgorithms", value);
    } else if (at_least_7_0) {
      block.add("PubkeyAcceptedKeyTypes", "sshPubkeyAcceptedAlgorithms", value);
    } else {
      LOG_DEBUG("tarvish",
                "Skipping PubkeyAcceptedKeyTypes/PubkeyAcceptedAlgorithms {} because this version of OpenSSH does not "
                "support that option",
                value);
    }
  }
  extension_rule("MACs", "sshMACs", entry.message_authentication_codes);
  extension_rule("Ciphers", "sshCiphers", entry.ciphers);
  block.add_raw("");

  auto built = std::move(block).finish();
  if (!built) return std::unexpected(std::move(built.error()));

  std::vector<std::string> lines;
  for (auto& line : *built) {
    if (line.find(placeholder) == std::string::npos) {
      lines.push_back(std::move(line));
    } else if (options.uid) {
      lines.push_back(replace_placeholder(line, *options.uid));
    }
  }
  // The Host line and the empty last line alone are no content.
  if (!options.include_empty && lines.size() < 3) return std::nullopt;
  return fmt::format("{}\n", fmt::join(lines, "\n"));
}

std::expected<void, SSHConfigError> write_ssh_config_entries(const std::vector<SSHConfigEntry>& ssh_config_entries,
                                                             const Options& options) {
  LOG_SPAN(span, logging::Level::info, "tarvish", "write_ssh_config_entries", [&](logging::Fields& f) {
    f.field("ssh_config_entries", ssh_config_entries).field("options", options);
  });
  const auto version = common::OpenSshVersion::parse(options.openssh_version);
  if (!version) return std::unexpected(SSHConfigError::OpenSSHVersionParseError{options.openssh_version});

  for (const auto& entry : ssh_config_entries) {
    auto block = ssh_config_block(entry, *version, options);
    if (!block) return std::unexpected(std::move(block.error()));
    if (*block) logging::print(**block);
  }
  return {};
}

}  // namespace tarvish
