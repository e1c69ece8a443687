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

// One line of a block, and the attribute of the first value in it that would break it
// (empty when none would). Whether that is an error is decided only once the rules have
// chosen the lines that are printed.
struct Line {
  std::string text;
  std::string_view unsafe_attribute;
};

class Block {
 public:
  // Adds "  KEYWORD VALUE", the value coming from `attribute`.
  void add(std::string_view keyword, std::string_view attribute, std::string_view value) {
    lines_.push_back(Line{fmt::format("  {} {}", keyword, value), unsafe(value) ? attribute : std::string_view()});
  }
  void add(std::string text, std::string_view unsafe_attribute = {}) {
    lines_.push_back(Line{std::move(text), unsafe_attribute});
  }
  std::vector<Line> take() && { return std::move(lines_); }

 private:
  std::vector<Line> lines_;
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
  Block block;

  std::string_view unsafe_alias;
  for (std::size_t i = 0; i < entry.aliases.size() && unsafe_alias.empty(); ++i) {
    if (unsafe(entry.aliases[i])) unsafe_alias = i < entry.cn_count ? "cn" : "sshAlias";
  }
  block.add(fmt::format("Host {}", fmt::join(entry.aliases, " ")), unsafe_alias);
  if (entry.host_name) block.add("Hostname", "sshHostname", *entry.host_name);
  // Only "inet" or "inet6" is ever written, so any other value is refused as a family,
  // line breaks included.
  if (entry.address_family) {
    const std::string& family = *entry.address_family;
    if (family != "inet" && family != "inet6") {
      return std::unexpected(SSHConfigError::InvalidAddressFamily{entry.dn, family});
    }
    block.add(fmt::format("  AddressFamily {}", family));
  }
  if (entry.port) block.add(fmt::format("  Port {}", *entry.port));
  if (entry.user) block.add("User", "sshUser", *entry.user);
  if (entry.proxy_command) block.add("ProxyCommand", "sshProxyCommand", *entry.proxy_command);
  if (entry.forward_x11) block.add(fmt::format("  ForwardX11 {}", yes_no(*entry.forward_x11)));
  if (entry.forward_x11_trusted) {
    block.add(fmt::format("  ForwardX11Trusted {}", yes_no(*entry.forward_x11_trusted)));
  }
  if (entry.forward_agent) block.add(fmt::format("  ForwardAgent {}", yes_no(*entry.forward_agent)));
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
  block.add("");

  std::vector<Line> lines;
  for (auto& line : std::move(block).take()) {
    if (line.text.find(placeholder) == std::string::npos) {
      lines.push_back(std::move(line));
    } else if (options.uid) {
      lines.push_back(Line{replace_placeholder(line.text, *options.uid), line.unsafe_attribute});
    }
  }
  // The Host line and the empty last line alone are no content.
  if (!options.include_empty && lines.size() < 3) return std::nullopt;
  // Only now is it known which values reach the file.
  for (const auto& line : lines) {
    if (!line.unsafe_attribute.empty()) {
      return std::unexpected(SSHConfigError::UnsafeValue{entry.dn, std::string(line.unsafe_attribute)});
    }
  }
  std::string text;
  for (const auto& line : lines) {
    text += line.text;
    text += '\n';
  }
  return text;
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
