// The command line of tarvish: Options, its parse, and the help and usage texts.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "logging/debug.hpp"

namespace tarvish {

struct Options {
  std::optional<std::string> uid{};
  std::string openssh_version{};
  std::optional<std::string> host_only{};
  std::optional<std::string> physical_host_only{};
  std::optional<std::string> project_only{};
  bool include_empty = false;

  bool operator==(const Options&) const = default;
};

void debug_form(logging::DebugOut& out, const Options& options);

// Parses the process arguments, program name first (the list may be empty). A usage error
// or a help request gives the parser's complete message: for a usage error the complaint,
// the usage line and a hint to use --help; for a help request the help text.
[[nodiscard]] std::expected<Options, SSHConfigError::CommandLineError> parse_options(
    const std::vector<std::string>& args);

// The name messages use: the last path component of the first argument, else "tarvish".
[[nodiscard]] std::string program_name(const std::vector<std::string>& args);

}  // namespace tarvish
