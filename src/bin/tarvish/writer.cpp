// The ssh_config writer: keyword lines in a fixed order, the version rules, the
// "{{uid}}" rule and the print rule.
#include "writer.hpp"

#include <string_view>

#include <fmt/format.h>

#include "common/error_variants.hpp"
#include "logging/logging.hpp"

namespace tarvish {
namespace {

constexpr std::string_view placeholder = "{{uid}}";

common::OpenSshVersion fixed_version(std::string_view text) {
  auto v = common::OpenSshVersion::parse(text);
  if (!v) logging::internal_failure(fmt::format("fixed OpenSSH version {} does not parse", text));
  return *v;
}

// The text of one block, built line by line with the "{{uid}}" rule applied to each line
// as it is finished, which is the rule applied to the finished list. The first unsafe
// value of a kept line is remembered: whether it is an error is decided once the print
// rule has decided whether the block is printed. Lines are built where they end up, in
// the caller's text, which one block after another reuses.
class Block {
 public:
  Block(const std::optional<std::string>& uid, std::string& text) : uid_(uid), text_(text) { text_.clear(); }

  // Adds "  KEYWORD VALUE", the value coming from `attribute`.
  void add(std::string_view keyword, std::string_view attribute, std::string_view value) {
    std::string& line = begin_line();
    line.append("  ");
    line.append(keyword);
    line += ' ';
    line.append(value);
    // A line break would end the line early and let the rest of the value pose as
    // further configuration.
    finish_line(common::breaks_line(value) ? attribute : std::string_view());
  }
  // Adds a line of fixed texts and safe values.
  void add(std::initializer_list<std::string_view> parts) {
    std::string& line = begin_line();
    for (auto part : parts) line.append(part);
    finish_line({});
  }
  // Starts a line made piece by piece: its pieces are appended to the returned text, then
  // finish_line ends it, naming the attribute of its first unsafe value, if any.
  std::string& begin_line() {
    line_start_ = text_.size();
    return text_;
  }
  void finish_line(std::string_view unsafe_attribute) {
    std::size_t at = text_.find(placeholder, line_start_);
    if (at != std::string::npos) {
      if (!uid_) {
        text_.resize(line_start_);
        return;
      }
      // Left to right; the search goes on after the inserted text, so it is never replaced.
      for (; at != std::string::npos; at = text_.find(placeholder, at + uid_->size())) {
        text_.replace(at, placeholder.size(), *uid_);
      }
    }
    text_ += '\n';
    ++lines_;
    if (unsafe_attribute_.empty()) unsafe_attribute_ = unsafe_attribute;
  }

  std::size_t lines() const { return lines_; }
  std::string_view unsafe_attribute() const { return unsafe_attribute_; }

 private:
  const std::optional<std::string>& uid_;
  std::string& text_;
  std::size_t line_start_ = 0;
  std::size_t lines_ = 0;
  std::string_view unsafe_attribute_;
};

std::string_view yes_no(bool v) { return v ? "yes" : "no"; }

}  // namespace

Dialect dialect_of(const common::OpenSshVersion& version) {
  static const common::OpenSshVersion v7_0 = fixed_version("7.0p1");
  static const common::OpenSshVersion v8_5 = fixed_version("8.5p1");
  return Dialect{version >= v7_0, version >= v8_5};
}

namespace {

// Builds the block of `entry` into `text`; false when the print rule leaves it out.
std::expected<bool, SSHConfigError> build_block(const SSHConfigEntry& entry, Dialect dialect, const Options& options,
                                                std::string& text) {
  const bool at_least_7_0 = dialect.at_least_7_0;
  const bool at_least_8_5 = dialect.at_least_8_5;
  Block block(options.uid, text);

  std::string_view unsafe_alias;
  // "Host" and the aliases, each after one blank; without aliases "Host " all the same.
  std::string& host = block.begin_line();
  host.append("Host");
  for (std::size_t i = 0; i < entry.aliases.size(); ++i) {
    if (unsafe_alias.empty() && common::breaks_line(entry.aliases[i])) unsafe_alias = i < entry.cn_count ? "cn" : "sshAlias";
    host += ' ';
    host.append(entry.aliases[i]);
  }
  if (entry.aliases.empty()) host += ' ';
  block.finish_line(unsafe_alias);
  if (entry.host_name) block.add("Hostname", "sshHostname", *entry.host_name);
  // Only "inet" or "inet6" is ever written, so any other value is refused as a family,
  // line breaks included.
  if (entry.address_family) {
    const std::string& family = *entry.address_family;
    if (family != "inet" && family != "inet6") {
      return std::unexpected(SSHConfigError::InvalidAddressFamily{entry.dn, family});
    }
    block.add({"  AddressFamily ", family});
  }
  if (entry.port) block.add({"  Port ", std::to_string(*entry.port)});
  if (entry.user) block.add("User", "sshUser", *entry.user);
  if (entry.proxy_command) block.add("ProxyCommand", "sshProxyCommand", *entry.proxy_command);
  if (entry.forward_x11) block.add({"  ForwardX11 ", yes_no(*entry.forward_x11)});
  if (entry.forward_x11_trusted) {
    block.add({"  ForwardX11Trusted ", yes_no(*entry.forward_x11_trusted)});
  }
  if (entry.forward_agent) block.add({"  ForwardAgent ", yes_no(*entry.forward_agent)});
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
  block.add({});

  // The Host line and the empty last line alone are no content.
  if (!options.include_empty && block.lines() < 3) return false;
  // Only now is it known which values reach the file.
  if (!block.unsafe_attribute().empty()) {
    return std::unexpected(SSHConfigError::UnsafeValue{entry.dn, std::string(block.unsafe_attribute())});
  }
  return true;
}

// The block's text in room of its own size, or nothing when the print rule leaves it out.
std::expected<std::optional<std::string>, SSHConfigError> block_text(const SSHConfigEntry& entry, Dialect dialect,
                                                                    const Options& options) {
  std::string text;
  auto printed = build_block(entry, dialect, options, text);
  if (!printed) return std::unexpected(std::move(printed.error()));
  if (!*printed) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::expected<std::optional<std::string>, SSHConfigError> ssh_config_block(const SSHConfigEntry& entry,
                                                                          const common::OpenSshVersion& version,
                                                                          const Options& options) {
  return block_text(entry, dialect_of(version), options);
}

std::expected<void, SSHConfigError> write_ssh_config_entries(std::vector<SSHConfigEntry> ssh_config_entries,
                                                             const Options& options) {
  LOG_SPAN(span, logging::Level::info, "tarvish", "write_ssh_config_entries", [&](logging::Fields& f) {
    f.field("ssh_config_entries", ssh_config_entries).field("options", options);
  });
  const auto version = common::OpenSshVersion::parse(options.openssh_version);
  if (!version) return std::unexpected(SSHConfigError::OpenSSHVersionParseError{options.openssh_version});

  const Dialect dialect = dialect_of(*version);
  std::string text;
  for (auto& entry : ssh_config_entries) {
    auto printed = build_block(entry, dialect, options, text);
    if (!printed) return std::unexpected(std::move(printed.error()));
    if (*printed) logging::print(text);
    // Its memory goes while it is still at hand, not in one sweep over all at the end.
    entry = SSHConfigEntry{};
  }
  return {};
}

PreparedBlock prepare_block(SSHConfigEntry entry, Dialect dialect, const Options& options) {
  auto text = block_text(entry, dialect, options);
  return PreparedBlock{std::move(entry.aliases), std::move(text)};
}

std::expected<void, SSHConfigError> write_prepared_blocks(std::vector<PreparedBlock> blocks) {
  for (auto& block : blocks) {
    if (!block.text) return std::unexpected(std::move(block.text.error()));
    if (*block.text) logging::print(**block.text);
    block = PreparedBlock{};
  }
  return {};
}

}  // namespace tarvish
