// The command line of velmora: the parsed records, their debug forms, and the parser,
// whose every complaint and help text becomes a CommandLineError.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "logging/debug.hpp"

namespace velmora {

struct Ldapify {
  std::filesystem::path pub_key;
  std::string base_dn;
};

struct Generate {
  std::string fqdn;
  std::string uid;
  std::vector<std::string> key_owners;
  bool include_root_key = false;
  bool include_self_key = false;
  bool include_jenkins_keys = false;
  bool include_host_standard_keys = false;
  std::vector<std::string> organizations;
  std::string openssh_version;
  std::optional<std::string> command;
  std::optional<std::string> environment;
  bool restrict = false;
  bool no_port_forwarding = false;
  bool port_forwarding = false;
  bool no_x11_forwarding = false;
  bool x11_forwarding = false;
  bool no_agent_forwarding = false;
  bool agent_forwarding = false;
  bool no_pty = false;
  bool pty = false;
  bool no_user_rc = false;
  bool user_rc = false;
  std::optional<std::string> permit_open;
  std::optional<std::string> permit_listen;
  std::optional<std::string> from;
  std::optional<std::uint16_t> tunnel;
  std::optional<std::string> expiry_time;
  bool include_rfc4716 = false;
};

struct Command {
  using Variant = std::variant<Ldapify, Generate>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  Command(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  Variant value;
};

struct Options {
  Command command;
};

void debug_form(logging::DebugOut& out, const Ldapify& o);
void debug_form(logging::DebugOut& out, const Generate& o);
void debug_form(logging::DebugOut& out, const Command& c);
void debug_form(logging::DebugOut& out, const Options& o);

// Parses the process arguments; the first names the program (its file name is shown in
// usage lines). Every usage problem and every help request, a call without arguments
// included, is CommandLineError with the complaint or help text.
[[nodiscard]] std::expected<Options, AuthorizedKeysError> parse_options(const std::vector<std::string>& args);

}  // namespace velmora
