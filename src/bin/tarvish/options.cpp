// The command line of tarvish on CLI11. CLI11 reports failures by exceptions; they are
// caught here and the message is built from our own help layout.
#include "options.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "ldapv3/utf8.hpp"

namespace tarvish {
namespace {

constexpr std::string_view command_name = "tarvish";
constexpr std::string_view about = "the CLI options";

struct OptionSpec {
  std::string_view name;
  std::string_view value_name;  // empty for a flag
  std::string_view help;
};

// In declaration order; both the parser and the help text are built from it.
constexpr std::array<OptionSpec, 6> option_table{{
    {"--uid", "UID",
     "Replace any {{uid}} in the LDAP results with this, if not given delete all lines containing {{uid}} from the "
     "final output"},
    {"--openssh-version", "OPENSSH_VERSION",
     "Skip lines not supported by OpenSSH version and adjust renamed options by version"},
    {"--host-only", "HOST_ONLY", "Only include entry for this host"},
    {"--physical-host-only", "PHYSICAL_HOST_ONLY",
     "Only include entries for containers and VMs with this physical host"},
    {"--project-only", "PROJECT_ONLY", "Only include entries for hosts related to this project"},
    {"--include-empty", "", "Include host entries that have no statements"},
}};
constexpr std::size_t include_empty_index = 5;

const OptionSpec* value_option(std::string_view name) {
  for (const auto& option : option_table) {
    if (!option.value_name.empty() && option.name == name) return &option;
  }
  return nullptr;
}

std::string usage_error(std::string_view program, std::string_view complaint) {
  return fmt::format("error: {}\n\n{}\n\nTry '--help' for more information.", complaint, usage_line(program));
}

// Splits "--name=value" of the value options into two arguments, so that an empty value
// after "=" counts as given (CLI11 drops it), and refuses a value glued to the flag
// (CLI11 accepts "--flag=true"). Arguments consumed as values are left alone.
std::expected<std::vector<std::string>, std::string> normalize(std::span<const std::string> args) {
  std::vector<std::string> out;
  const std::string flag_prefix = fmt::format("{}=", option_table[include_empty_index].name);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (value_option(arg) != nullptr) {
      out.push_back(arg);
      if (i + 1 < args.size()) out.push_back(args[++i]);
      continue;
    }
    const auto eq = arg.find('=');
    if (arg.starts_with("--") && eq != std::string::npos && value_option(std::string_view(arg).substr(0, eq))) {
      out.push_back(arg.substr(0, eq));
      out.push_back(arg.substr(eq + 1));
      continue;
    }
    if (arg.starts_with(flag_prefix)) {
      return std::unexpected(fmt::format("{}: a flag takes no value, but '{}' was given",
                                         option_table[include_empty_index].name, arg.substr(flag_prefix.size())));
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace

void debug_form(logging::DebugOut& out, const Options& options) {
  out.record("Options")
      .field("uid", options.uid)
      .field("openssh_version", options.openssh_version)
      .field("host_only", options.host_only)
      .field("physical_host_only", options.physical_host_only)
      .field("project_only", options.project_only)
      .field("include_empty", options.include_empty)
      .finish();
}

std::string program_name(const std::vector<std::string>& args) {
  if (args.empty()) return std::string(command_name);
  std::string_view first = args.front();
  if (const auto slash = first.rfind('/'); slash != std::string_view::npos) first.remove_prefix(slash + 1);
  return first.empty() ? std::string(command_name) : std::string(first);
}

std::string usage_line(std::string_view program) {
  return fmt::format("Usage: {} [OPTIONS] --openssh-version <OPENSSH_VERSION>", program);
}

std::string help_text(std::string_view program) {
  // Long-only options are indented past the room a short form would take.
  std::vector<std::pair<std::string, std::string_view>> rows;
  for (const auto& option : option_table) {
    rows.emplace_back(option.value_name.empty() ? fmt::format("      {}", option.name)
                                              : fmt::format("      {} <{}>", option.name, option.value_name),
                      option.help);
  }
  rows.emplace_back("  -h, --help", "Print help");
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());

  std::string text = fmt::format("{}\n\n{}\n\nOptions:", about, usage_line(program));
  for (const auto& [left, help] : rows) text += fmt::format("\n{:<{}}  {}", left, width, help);
  return text;
}

std::expected<Options, SSHConfigError::CommandLineError> parse_options(const std::vector<std::string>& args) {
  const std::string program = program_name(args);
  const std::span<const std::string> rest =
      args.empty() ? std::span<const std::string>() : std::span<const std::string>(args).subspan(1);

  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (!ldapv3::is_valid_utf8(rest[i])) {
      return std::unexpected(SSHConfigError::CommandLineError{
          usage_error(program, fmt::format("argument {} is not valid UTF-8", i + 1))});
    }
  }
  auto tokens = normalize(rest);
  if (!tokens) return std::unexpected(SSHConfigError::CommandLineError{usage_error(program, tokens.error())});

  Options options;
  try {
    CLI::App app{std::string(about), std::string(command_name)};
    app.set_help_flag("-h,--help", "Print help");
    const auto add_text = [&](std::size_t index, auto& field) {
      return app.add_option(std::string(option_table[index].name), field, std::string(option_table[index].help));
    };
    add_text(0, options.uid);
    add_text(1, options.openssh_version)->required();
    add_text(2, options.host_only);
    add_text(3, options.physical_host_only);
    add_text(4, options.project_only);
    app.add_flag(std::string(option_table[include_empty_index].name), options.include_empty,
                 std::string(option_table[include_empty_index].help))
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(tokens->rbegin(), tokens->rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(SSHConfigError::CommandLineError{help_text(program)});
  } catch (const CLI::Error& e) {
    return std::unexpected(SSHConfigError::CommandLineError{usage_error(program, e.what())});
  }
  return options;
}

}  // namespace tarvish
