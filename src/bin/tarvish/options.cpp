// The command line of tarvish: its option table for the shared parser.
#include "options.hpp"

#include <array>
#include <span>

#include "common/command_line.hpp"

namespace tarvish {
namespace {

namespace cli = common::command_line;

// Turns the process arguments into an Options value or a complete message. The option table ties
// each option's name, value name and help text to the member of Options that receives it.
// program_def hands that table to the shared parser, and parse_options runs the parser and then
// reads the values back through the same table, so parsing, help text and storage can't drift
// apart.
constexpr std::string_view command_name = "tarvish";

// In declaration order; both the parser and the help text are built from it.
const std::array<cli::Option<Options>, 6> option_table{{
    {"--uid", "UID",
     "Replace any {{uid}} in the LDAP results with this, if not given delete all lines containing {{uid}} from the "
     "final output",
     &Options::uid},
    {"--openssh-version", "OPENSSH_VERSION",
     "Skip lines not supported by OpenSSH version and adjust renamed options by version", &Options::openssh_version},
    {"--host-only", "HOST_ONLY", "Only include entry for this host", &Options::host_only},
    {"--physical-host-only", "PHYSICAL_HOST_ONLY",
     "Only include entries for containers and VMs with this physical host", &Options::physical_host_only},
    {"--project-only", "PROJECT_ONLY", "Only include entries for hosts related to this project",
     &Options::project_only},
    {"--include-empty", "", "Include host entries that have no statements", &Options::include_empty},
}};

// Built on the first call and then shared by reference. In the message templates {0} is the
// option's name and {1} the given value or the argument's position.
const cli::ProgramDef& program_def() {
  static const cli::ProgramDef def{
      command_name,
      "",
      {"error: ", "{0}: 1 required TEXT missing", "{0}: a flag takes no value, but '{1}' was given",
       "argument {1} is not valid UTF-8"},
      {cli::describe<Options>("", "the CLI options", option_table)}};
  return def;
}

}  // namespace

// The fields are listed by hand, so a new member of Options stays out of the debug form until it
// is added here.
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

std::string program_name(const std::vector<std::string>& args) { return cli::program_name(args, command_name); }

// A help request leaves through the error branch too, so a caller can't take an error to mean bad
// input.
std::expected<Options, SSHConfigError::CommandLineError> parse_options(const std::vector<std::string>& args) {
  auto parsed = cli::parse(program_def(), args);
  if (!parsed) return std::unexpected(SSHConfigError::CommandLineError{std::move(parsed.error())});
  return cli::read<Options>(option_table, parsed->values);
}

}  // namespace tarvish
