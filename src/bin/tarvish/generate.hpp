// The whole work of one tarvish run: command line, connect, the device search, the
// ordering of the entries and the writer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dirmodel/dn.hpp"
#include "entry.hpp"
#include "error.hpp"
#include "options.hpp"

namespace tarvish {

// The restriction filters of the given options, in the order host, physical host, project.
// Option values are escaped for a filter (RFC 4515) and nothing else; `base_dn` is inserted
// as it is.
[[nodiscard]] std::vector<std::string> restriction_filters(const Options& options, std::string_view base_dn);

// "(objectClass=sshServer)", ANDed with one restriction or with the OR of several.
[[nodiscard]] std::string search_filter(const std::vector<std::string>& filters);

// An entry's DN as the handler uses it, printed: from the parsed DN, or from the text the
// search printed as soon as the entry came in.
struct PrintedDn {
  PrintedDn(const dirmodel::DistinguishedName& dn) : text(dirmodel::to_string(dn)) {}  // NOLINT: implicit on purpose
  PrintedDn(std::string printed) : text(std::move(printed)) {}                         // NOLINT: implicit on purpose
  std::string text;
};

// Appends the SSHConfigEntry of one search entry; cannot fail.
void generated_ldap_search_entry_handler(
    PrintedDn dn, std::vector<std::string> cn, std::vector<std::string> ssh_alias,
    std::optional<std::string> ssh_hostname, std::optional<std::string> ssh_address_family,
    std::optional<std::uint16_t> ssh_port, std::optional<std::string> ssh_user,
    std::optional<std::string> ssh_proxy_command, std::optional<bool> ssh_forward_x_11,
    std::optional<bool> ssh_forward_x_11_trusted, std::optional<bool> ssh_forward_agent,
    std::vector<std::string> ssh_local_forward, std::vector<std::string> ssh_remote_forward,
    std::optional<std::string> ssh_kex_algorithms, std::optional<std::string> ssh_host_key_algorithms,
    std::optional<std::string> ssh_pubkey_accepted_algorithms, std::optional<std::string> ssh_ma_cs,
    std::optional<std::string> ssh_ciphers, std::vector<SSHConfigEntry>& ssh_config_entries);

// Runs the whole work; `args` are the process arguments, program name first. Must run
// inside the span "generate" on the main thread with the runtime up.
[[nodiscard]] std::expected<void, SSHConfigError> generate(const std::vector<std::string>& args);

// The main task's work: `generate` inside the span "generate"; the error's text or nothing.
[[nodiscard]] std::optional<std::string> run(const std::vector<std::string>& args);

}  // namespace tarvish
