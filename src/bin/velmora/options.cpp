// The command line of velmora on CLI11. CLI11 does the matching; the help texts, usage
// lines and the shape of every complaint are ours, so they stay fixed whatever CLI11 prints.
#include "options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <exception>
#include <iterator>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "ldapv3/utf8.hpp"

namespace velmora {
namespace {

constexpr std::string_view top_about = "the CLI options";
constexpr std::string_view help_help = "Print help";
constexpr std::string_view help_command_help = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view ldapify_about = "turns an SSH public key file into an LDAP entry (LDIF)";
constexpr std::string_view generate_about = "generates an authorized_keys file from LDAP";

enum class Relation { none, conflicts_with_restrict, requires_restrict };

template <class R>
using Field = std::variant<std::string R::*, std::vector<std::string> R::*, bool R::*,
                           std::optional<std::string> R::*, std::optional<std::uint16_t> R::*,
                           std::filesystem::path R::*>;

template <class R>
struct OptionSpec {
  std::string_view name;        // without "--"
  std::string_view value_name;  // empty for flags
  std::string_view help;
  Field<R> field;
  Relation relation = Relation::none;
};

constexpr auto no = Relation::conflicts_with_restrict;
constexpr auto needs = Relation::requires_restrict;

const std::array<OptionSpec<Ldapify>, 2> ldapify_specs{{
    {"pub-key", "PUB_KEY", "path to the SSH public key file", &Ldapify::pub_key},
    {"base-dn", "BASE_DN", "the DN of the key owner", &Ldapify::base_dn},
}};

const std::array<OptionSpec<Generate>, 28> generate_specs{{
    {"fqdn", "FQDN", "the FQDN of the host for which we want to generate an authorized_keys file", &Generate::fqdn},
    {"uid", "UID", "the user name of the user for which we want to generate an authorized_keys file", &Generate::uid},
    {"key-owner", "KEY_OWNERS", "DN of an LDAP object that owns SSH Keys (has an ou=sshkeys child)",
     &Generate::key_owners},
    {"include-root-key", "", "Include the key of the root user on this host", &Generate::include_root_key},
    {"include-self-key", "", "Include the key of the specified user itself on this host", &Generate::include_self_key},
    {"include-jenkins-keys", "", "Include Jenkins deploy keys relevant to this host from LDAP",
     &Generate::include_jenkins_keys},
    {"include-host-standard-keys", "",
     "Include the standard keys for this host (sysAdmins, owners, project leaders, members and clients, ...)",
     &Generate::include_host_standard_keys},
    {"org", "ORGANIZATIONS", "Include all keys for members of this organization", &Generate::organizations},
    {"openssh-version", "OPENSSH_VERSION", "Verify that all specified options work with the specified OpenSSH version",
     &Generate::openssh_version},
    {"command", "COMMAND", "Command to include on each authorized_keys line", &Generate::command},
    {"environment", "ENVIRONMENT", "Set an environment variable before executing shell or command",
     &Generate::environment},
    {"restrict", "", "Disallow all forwarding, user-rc and pty and future forwarding features", &Generate::restrict},
    {"no-port-forwarding", "", "Disallow port forwarding when restrict is not in effect",
     &Generate::no_port_forwarding, no},
    {"port-forwarding", "", "Allow port forwarding when restrict is in effect", &Generate::port_forwarding, needs},
    {"no-x11-forwarding", "", "Disallow X11 forwarding when restrict is not in effect", &Generate::no_x11_forwarding,
     no},
    {"x11-forwarding", "", "Allow X11 forwarding when restrict is in effect", &Generate::x11_forwarding, needs},
    {"no-agent-forwarding", "", "Disallow SSH agent forwarding when restrict is not in effect",
     &Generate::no_agent_forwarding, no},
    {"agent-forwarding", "", "Allow SSH agent forwarding when restrict is in effect", &Generate::agent_forwarding,
     needs},
    {"no-pty", "", "Disallows allocation of a pseudo-tty when restrict is not in effect", &Generate::no_pty, no},
    {"pty", "", "Allows allocation of a pseudo-tty when restrict is in effect", &Generate::pty, needs},
    {"no-user-rc", "", "Disallows execution of ~/.ssh/rc when restrict is not in effect", &Generate::no_user_rc, no},
    {"user-rc", "", "Allows execution of ~/.ssh/rc when restrict is in effect", &Generate::user_rc, needs},
    {"permit-open", "PERMIT_OPEN",
     "Only allow port forwarding to the specified comma-delimited host:port combinations, use * as port to allow "
     "all ports",
     &Generate::permit_open},
    {"permit-listen", "PERMIT_LISTEN",
     "Only allow remote forward to listen on the specified comma-delimited host:port combinations, use * as port "
     "to allow all ports",
     &Generate::permit_listen},
    {"from", "FROM",
     "Only allow connections from this comma-delimited list of DNS names, IP addresses or CIDR address/prefixlen "
     "patterns",
     &Generate::from},
    {"tunnel", "TUNNEL",
     "Force the specific tun device number to be used, otherwise the next available one will be used",
     &Generate::tunnel},
    {"expiry-time", "EXPIRY_TIME",
     "Specify the date or date and time (YYYYMMDD or YYYYMMDDHHMM or YYYYMMDDHHMMSS) after which this entry will "
     "not be accepted",
     &Generate::expiry_time},
    {"include-rfc4716", "", "Also include each key in the rfc4715 format", &Generate::include_rfc4716},
}};

bool takes_value(std::string_view name) {
  auto named = [&](const auto& s) { return s.name == name && !s.value_name.empty(); };
  return std::any_of(generate_specs.begin(), generate_specs.end(), named) ||
         std::any_of(ldapify_specs.begin(), ldapify_specs.end(), named);
}

bool is_flag(std::string_view name) {
  auto named = [&](const auto& s) { return s.name == name && s.value_name.empty(); };
  return std::any_of(generate_specs.begin(), generate_specs.end(), named);
}

template <class R>
bool is_required(const OptionSpec<R>& s) {
  return std::holds_alternative<std::string R::*>(s.field) ||
         std::holds_alternative<std::filesystem::path R::*>(s.field);
}

template <class R>
std::string option_label(const OptionSpec<R>& s) {
  if (s.value_name.empty()) return fmt::format("--{}", s.name);
  return fmt::format("--{} <{}>", s.name, s.value_name);
}

// "Usage: PROG SUB [OPTIONS] --req <REQ> ..."
template <class R, std::size_t N>
std::string usage_line(std::string_view program, std::string_view sub, const std::array<OptionSpec<R>, N>& specs) {
  std::string line = fmt::format("Usage: {} {} [OPTIONS]", program, sub);
  for (const auto& s : specs) {
    if (is_required(s)) line += " " + option_label(s);
  }
  return line;
}

std::string top_usage_line(std::string_view program) { return fmt::format("Usage: {} <COMMAND>", program); }

// Two columns: the labels padded to the widest one.
std::string two_columns(const std::vector<std::pair<std::string, std::string_view>>& rows) {
  std::size_t width = 0;
  for (const auto& [label, text] : rows) width = std::max(width, label.size());
  std::string out;
  for (const auto& [label, text] : rows) out += fmt::format("  {:<{}}  {}\n", label, width, text);
  return out;
}

std::string top_help(std::string_view program) {
  std::string out = fmt::format("{}\n\n{}\n\nCommands:\n", top_about, top_usage_line(program));
  out += two_columns({{"ldapify", ldapify_about}, {"generate", generate_about}, {"help", help_command_help}});
  out += "\nOptions:\n";
  out += two_columns({{"-h, --help", help_help}});
  out.pop_back();  // the log line adds its own line feed
  return out;
}

template <class R, std::size_t N>
std::string sub_help(std::string_view program, std::string_view sub, std::string_view about,
                     const std::array<OptionSpec<R>, N>& specs) {
  std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", about, usage_line(program, sub, specs));
  std::vector<std::pair<std::string, std::string_view>> rows;
  for (const auto& s : specs) rows.emplace_back("    " + option_label(s), s.help);
  rows.emplace_back("-h, --help", help_help);
  out += two_columns(rows);
  out.pop_back();
  return out;
}

std::string ldapify_help(std::string_view program) {
  return sub_help(program, "ldapify", ldapify_about, ldapify_specs);
}
std::string generate_help(std::string_view program) {
  return sub_help(program, "generate", generate_about, generate_specs);
}

std::string complaint(std::string_view what, std::string_view usage) {
  return fmt::format("{}\n\n{}\n\nTry '--help' for more information.", what, usage);
}

AuthorizedKeysError command_line_error(std::string message) {
  return AuthorizedKeysError::CommandLineError{std::move(message)};
}

std::string check_utf8(const std::string& v) { return ldapv3::is_valid_utf8(v) ? std::string() : "invalid UTF-8"; }

std::string check_not_empty(const std::string& v) { return v.empty() ? "a value is required" : std::string(); }

std::optional<std::uint16_t> port_number(std::string_view v) {
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint16_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

std::string check_port(const std::string& v) {
  return port_number(v) ? std::string() : fmt::format("'{}' is not a number from 0 to 65535", v);
}

// Registers the options of `specs` on `app`, writing straight into `record` where the
// field type allows; optional values land in `scratch` and are copied after the parse.
template <class R, std::size_t N>
std::vector<CLI::Option*> add_options(CLI::App& app, R& record, const std::array<OptionSpec<R>, N>& specs,
                                      std::array<std::string, N>& scratch) {
  std::vector<CLI::Option*> added;
  CLI::Option* restrict = nullptr;
  for (std::size_t i = 0; i < N; ++i) {
    const auto& s = specs[i];
    const std::string name = fmt::format("--{}", s.name);
    CLI::Option* opt = std::visit(
        [&](auto field) -> CLI::Option* {
          using F = std::decay_t<decltype(record.*field)>;
          if constexpr (std::is_same_v<F, bool>) {
            return app.add_flag(name, record.*field)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
          } else if constexpr (std::is_same_v<F, std::string>) {
            return app.add_option(name, record.*field)->required()->check(check_utf8);
          } else if constexpr (std::is_same_v<F, std::filesystem::path>) {
            // Any bytes, but not the empty path.
            return app.add_option(name, scratch[i])->required()->check(check_not_empty);
          } else if constexpr (std::is_same_v<F, std::vector<std::string>>) {
            return app.add_option(name, record.*field)
                ->expected(1)
                ->allow_extra_args(false)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                ->check(check_utf8);
          } else if constexpr (std::is_same_v<F, std::optional<std::uint16_t>>) {
            return app.add_option(name, scratch[i])->check(check_port);
          } else {
            static_assert(std::is_same_v<F, std::optional<std::string>>);
            return app.add_option(name, scratch[i])->check(check_utf8);
          }
        },
        s.field);
    if (!s.value_name.empty()) opt->type_name(std::string(s.value_name));
    if (s.name == "restrict") restrict = opt;
    if (s.relation == Relation::conflicts_with_restrict) opt->excludes(restrict);
    if (s.relation == Relation::requires_restrict) opt->needs(restrict);
    added.push_back(opt);
  }
  return added;
}

template <class R, std::size_t N>
void copy_scratch(R& record, const std::array<OptionSpec<R>, N>& specs, const std::array<std::string, N>& scratch,
                  const std::vector<CLI::Option*>& added) {
  for (std::size_t i = 0; i < N; ++i) {
    std::visit(
        [&](auto field) {
          using F = std::decay_t<decltype(record.*field)>;
          if constexpr (std::is_same_v<F, std::filesystem::path>) {
            record.*field = std::filesystem::path(scratch[i]);
          } else if constexpr (std::is_same_v<F, std::optional<std::uint16_t>>) {
            if (added[i]->count() > 0) record.*field = port_number(scratch[i]);
          } else if constexpr (std::is_same_v<F, std::optional<std::string>>) {
            if (added[i]->count() > 0) record.*field = scratch[i];
          }
        },
        specs[i].field);
  }
}

}  // namespace

std::expected<Options, AuthorizedKeysError> parse_options(const std::vector<std::string>& args) {
  const std::string program =
      args.empty() ? std::string("velmora") : std::filesystem::path(args.front()).filename().string();
  if (args.size() <= 1) return std::unexpected(command_line_error(top_help(program)));

  // The help subcommand is answered before CLI11 sees it: it only names what to print.
  // A help flag after it asks for the same help text.
  if (args[1] == "help") {
    std::vector<std::string> names;
    std::copy_if(args.begin() + 2, args.end(), std::back_inserter(names),
                 [](const std::string& a) { return a != "-h" && a != "--help"; });
    if (names.empty()) return std::unexpected(command_line_error(top_help(program)));
    if (names.size() == 1 && names[0] == "generate") {
      return std::unexpected(command_line_error(generate_help(program)));
    }
    if (names.size() == 1 && names[0] == "ldapify") return std::unexpected(command_line_error(ldapify_help(program)));
    const std::string what = names.size() == 1 ? fmt::format("unrecognized subcommand '{}'", names[0])
                                               : fmt::format("unexpected argument '{}'", names[1]);
    return std::unexpected(command_line_error(complaint(what, fmt::format("Usage: {} help [COMMAND]", program))));
  }

  if (args[1] != "generate" && args[1] != "ldapify") {
    if (std::find_if(args.begin() + 1, args.end(), [](const std::string& a) { return a == "-h" || a == "--help"; }) !=
        args.end()) {
      return std::unexpected(command_line_error(top_help(program)));
    }
    const std::string what = args[1].starts_with("-") ? fmt::format("unexpected argument '{}'", args[1])
                                                       : fmt::format("unrecognized subcommand '{}'", args[1]);
    return std::unexpected(command_line_error(complaint(what, top_usage_line(program))));
  }

  CLI::App app{std::string(top_about), program};
  app.set_help_flag("-h,--help", std::string(help_help));
  app.require_subcommand(1, 1);
  app.allow_extras(false);

  Ldapify ldapify;
  Generate generate;
  std::array<std::string, ldapify_specs.size()> ldapify_scratch;
  std::array<std::string, generate_specs.size()> generate_scratch;
  CLI::App* ldapify_app = app.add_subcommand("ldapify", std::string(ldapify_about));
  CLI::App* generate_app = app.add_subcommand("generate", std::string(generate_about));
  const auto ldapify_added = add_options(*ldapify_app, ldapify, ldapify_specs, ldapify_scratch);
  const auto generate_added = add_options(*generate_app, generate, generate_specs, generate_scratch);

  // CLI11 reads "--name=" (an empty value after "=") as a missing value and takes the next
  // argument instead, so valued options are handed over as two arguments.
  std::vector<std::string> split;
  bool help_seen = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    help_seen = help_seen || a == "-h" || a == "--help";
    const auto eq = a.starts_with("--") ? a.find('=') : std::string::npos;
    const std::string_view name = eq == std::string::npos ? std::string_view() : std::string_view(a).substr(2, eq - 2);
    if (eq != std::string::npos && takes_value(name)) {
      split.push_back(a.substr(0, eq));
      split.push_back(a.substr(eq + 1));
    } else if (eq != std::string::npos && is_flag(name) && args[1] == "generate" && !help_seen) {
      // A flag takes no value; CLI11 would read "--restrict=false" as unset.
      return std::unexpected(command_line_error(
          complaint(fmt::format("unexpected value '{}' for '--{}' found; no more were expected", a.substr(eq + 1),
                                name),
                    usage_line(program, "generate", generate_specs))));
    } else {
      split.push_back(a);
    }
  }
  std::vector<std::string> reversed(split.rbegin(), split.rend());
  try {
    app.parse(std::move(reversed));
  } catch (const CLI::CallForHelp&) {
    if (generate_app->parsed()) return std::unexpected(command_line_error(generate_help(program)));
    if (ldapify_app->parsed()) return std::unexpected(command_line_error(ldapify_help(program)));
    return std::unexpected(command_line_error(top_help(program)));
  } catch (const CLI::ParseError& e) {
    std::string usage = top_usage_line(program);
    if (generate_app->parsed()) usage = usage_line(program, "generate", generate_specs);
    if (ldapify_app->parsed()) usage = usage_line(program, "ldapify", ldapify_specs);
    return std::unexpected(command_line_error(complaint(e.what(), usage)));
  } catch (const std::exception& e) {
    return std::unexpected(command_line_error(complaint(e.what(), top_usage_line(program))));
  }

  if (ldapify_app->parsed()) {
    copy_scratch(ldapify, ldapify_specs, ldapify_scratch, ldapify_added);
    return Options{Command{std::move(ldapify)}};
  }
  copy_scratch(generate, generate_specs, generate_scratch, generate_added);
  return Options{Command{std::move(generate)}};
}

void debug_form(logging::DebugOut& out, const Ldapify& o) {
  out.record("Ldapify").field("pub_key", o.pub_key).field("base_dn", o.base_dn).finish();
}

void debug_form(logging::DebugOut& out, const Generate& o) {
  out.record("Generate")
      .field("fqdn", o.fqdn)
      .field("uid", o.uid)
      .field("key_owners", o.key_owners)
      .field("include_root_key", o.include_root_key)
      .field("include_self_key", o.include_self_key)
      .field("include_jenkins_keys", o.include_jenkins_keys)
      .field("include_host_standard_keys", o.include_host_standard_keys)
      .field("organizations", o.organizations)
      .field("openssh_version", o.openssh_version)
      .field("command", o.command)
      .field("environment", o.environment)
      .field("restrict", o.restrict)
      .field("no_port_forwarding", o.no_port_forwarding)
      .field("port_forwarding", o.port_forwarding)
      .field("no_x11_forwarding", o.no_x11_forwarding)
      .field("x11_forwarding", o.x11_forwarding)
      .field("no_agent_forwarding", o.no_agent_forwarding)
      .field("agent_forwarding", o.agent_forwarding)
      .field("no_pty", o.no_pty)
      .field("pty", o.pty)
      .field("no_user_rc", o.no_user_rc)
      .field("user_rc", o.user_rc)
      .field("permit_open", o.permit_open)
      .field("permit_listen", o.permit_listen)
      .field("from", o.from)
      .field("tunnel", o.tunnel)
      .field("expiry_time", o.expiry_time)
      .field("include_rfc4716", o.include_rfc4716)
      .finish();
}

void debug_form(logging::DebugOut& out, const Command& c) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        out.variant(std::is_same_v<V, Ldapify> ? "Ldapify" : "Generate").item(v).finish();
      },
      c.value);
}

void debug_form(logging::DebugOut& out, const Options& o) { out.record("Options").field("command", o.command).finish(); }

}  // namespace velmora
