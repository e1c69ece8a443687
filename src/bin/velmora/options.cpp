// The command line of velmora: its two subcommands as tables for the shared parser.
#include "options.hpp"

#include <array>
#include <span>
#include <string_view>

#include "common/command_line.hpp"

namespace velmora {
namespace {

namespace cli = common::command_line;

// Declares each subcommand's options once, as a table that ties an option name to a struct member,
// and uses that table both to describe the command line and to fill the struct. parse_options
// hands the definition to the shared parser, then picks the table by the index of the subcommand
// found. The debug forms below print the resulting records for the log. A new option therefore
// needs a struct member, a table row and a debug field, which are kept in step by hand.
constexpr auto no = cli::conflicts_with("--restrict");
// Counterpart of `no`: the positive forwarding, pty and user-rc switches need --restrict, while
// their --no- forms conflict with it. Both members of such a pair can thus not be given together,
// as one demands what the other forbids.
constexpr auto needs = cli::requires_option("--restrict");

// The second text is the placeholder for the option's value. The member pointer decides where the
// value goes and of which type it is.
const std::array<cli::Option<Ldapify>, 2> ldapify_options{{
    {"--pub-key", "PUB_KEY", "path to the SSH public key file", &Ldapify::pub_key},
    {"--base-dn", "BASE_DN", "the DN of the key owner", &Ldapify::base_dn},
}};

// The array size is written out: a row too many fails to compile, but a size larger than the
// number of rows would leave empty options at the end. Rows with an empty value placeholder are
// switches and point to bool members, the others to strings, lists, optionals or a number. The
// switches that refine --restrict carry `no` or `needs` as a last element; rows without one can be
// combined freely as far as this table goes.
const std::array<cli::Option<Generate>, 28> generate_options{{
    {"--fqdn", "FQDN", "the FQDN of the host for which we want to generate an authorized_keys file", &Generate::fqdn},
    {"--uid", "UID", "the user name of the user for which we want to generate an authorized_keys file", &Generate::uid},
    {"--key-owner", "KEY_OWNERS", "DN of an LDAP object that owns SSH Keys (has an ou=sshkeys child)",
     &Generate::key_owners},
    {"--include-root-key", "", "Include the key of the root user on this host", &Generate::include_root_key},
    {"--include-self-key", "", "Include the key of the specified user itself on this host",
     &Generate::include_self_key},
    {"--include-jenkins-keys", "", "Include Jenkins deploy keys relevant to this host from LDAP",
     &Generate::include_jenkins_keys},
    {"--include-host-standard-keys", "",
     "Include the standard keys for this host (sysAdmins, owners, project leaders, members and clients, ...)",
     &Generate::include_host_standard_keys},
    {"--org", "ORGANIZATIONS", "Include all keys for members of this organization", &Generate::organizations},
    {"--openssh-version", "OPENSSH_VERSION",
     "Verify that all specified options work with the specified OpenSSH version", &Generate::openssh_version},
    {"--command", "COMMAND", "Command to include on each authorized_keys line", &Generate::command},
    {"--environment", "ENVIRONMENT", "Set an environment variable before executing shell or command",
     &Generate::environment},
    {"--restrict", "", "Disallow all forwarding, user-rc and pty and future forwarding features", &Generate::restrict},
    {"--no-port-forwarding", "", "Disallow port forwarding when restrict is not in effect",
     &Generate::no_port_forwarding, no},
    {"--port-forwarding", "", "Allow port forwarding when restrict is in effect", &Generate::port_forwarding, needs},
    {"--no-x11-forwarding", "", "Disallow X11 forwarding when restrict is not in effect", &Generate::no_x11_forwarding,
     no},
    {"--x11-forwarding", "", "Allow X11 forwarding when restrict is in effect", &Generate::x11_forwarding, needs},
    {"--no-agent-forwarding", "", "Disallow SSH agent forwarding when restrict is not in effect",
     &Generate::no_agent_forwarding, no},
    {"--agent-forwarding", "", "Allow SSH agent forwarding when restrict is in effect", &Generate::agent_forwarding,
     needs},
    {"--no-pty", "", "Disallows allocation of a pseudo-tty when restrict is not in effect", &Generate::no_pty, no},
    {"--pty", "", "Allows allocation of a pseudo-tty when restrict is in effect", &Generate::pty, needs},
    {"--no-user-rc", "", "Disallows execution of ~/.ssh/rc when restrict is not in effect", &Generate::no_user_rc, no},
    {"--user-rc", "", "Allows execution of ~/.ssh/rc when restrict is in effect", &Generate::user_rc, needs},
    {"--permit-open", "PERMIT_OPEN",
     "Only allow port forwarding to the specified comma-delimited host:port combinations, use * as port to allow "
     "all ports",
     &Generate::permit_open},
    {"--permit-listen", "PERMIT_LISTEN",
     "Only allow remote forward to listen on the specified comma-delimited host:port combinations, use * as port "
     "to allow all ports",
     &Generate::permit_listen},
    {"--from", "FROM",
     "Only allow connections from this comma-delimited list of DNS names, IP addresses or CIDR address/prefixlen "
     "patterns",
     &Generate::from},
    {"--tunnel", "TUNNEL",
     "Force the specific tun device number to be used, otherwise the next available one will be used",
     &Generate::tunnel},
    {"--expiry-time", "EXPIRY_TIME",
     "Specify the date or date and time (YYYYMMDD or YYYYMMDDHHMM or YYYYMMDDHHMMSS) after which this entry will "
     "not be accepted",
     &Generate::expiry_time},
    {"--include-rfc4716", "", "Also include each key in the rfc4715 format", &Generate::include_rfc4716},
}};

// Built on the first call and shared afterwards, so the returned reference stays valid until the
// program ends. The placeholders in the messages are numbered because their order varies: the
// third text uses argument 1 before argument 0. The order of the two describe calls fixes the
// subcommand indices, ldapify being 0 and generate 1, and parse_options depends on it.
const cli::ProgramDef& program_def() {
  static const cli::ProgramDef def{
      "velmora",
      "the CLI options",
      {"", "{0}: 1 required {1} missing", "unexpected value '{1}' for '{0}' found; no more were expected",
       "{0}: invalid UTF-8"},
      {cli::describe<Ldapify>("ldapify", "turns an SSH public key file into an LDAP entry (LDIF)", ldapify_options),
       cli::describe<Generate>("generate", "generates an authorized_keys file from LDAP", generate_options)}};
  return def;
}

}  // namespace

std::expected<Options, AuthorizedKeysError> parse_options(const std::vector<std::string>& args) {
  auto parsed = cli::parse(program_def(), args);
  if (!parsed) return std::unexpected(AuthorizedKeysError::CommandLineError{std::move(parsed.error())});
  // Index 0 is ldapify because it is described first in program_def; swapping the entries there
  // without changing this test would read the values through the wrong table. The type given to
  // Command selects the variant alternative that main later tests for.
  if (parsed->command == 0) return Options{Command{cli::read<Ldapify>(ldapify_options, parsed->values)}};
  return Options{Command{cli::read<Generate>(generate_options, parsed->values)}};
}

void debug_form(logging::DebugOut& out, const Ldapify& o) {
  out.record("Ldapify").field("pub_key", o.pub_key).field("base_dn", o.base_dn).finish();
}

// Fields follow the declaration order of the struct, under the member names and not the option
// names, so --org appears as organizations.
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

// Adds the name of the alternative around the record. Whatever is not Ldapify is labelled
// Generate, so a third alternative in the variant would need its own case here.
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
