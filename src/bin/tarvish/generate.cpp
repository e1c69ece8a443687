// generate: from the command line to the printed Host blocks.
#include "generate.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "common/search.hpp"
#include "dirlink/connect.hpp"
#include "ldapv3/filter.hpp"
#include "logging/logging.hpp"
#include "writer.hpp"

namespace tarvish {

// Turns the command line into one directory search below ou=devices and prints the servers it
// finds as Host blocks sorted by their aliases. generate parses the options, connects, builds the
// filter from the restrictions and then takes one of two routes. The quick route prepares each
// block as its entry arrives; the other collects complete entries, which can be logged before they
// are sorted and written. Both get their attributes from the same list and pass them to the same
// handler, so the order of that list and of the handler's parameters must agree.
std::vector<std::string> restriction_filters(const Options& options, std::string_view base_dn) {
  std::vector<std::string> filters;
  // The dn flag makes the match look at the cn parts of the entry's name as well as at its cn
  // attribute. Escaping keeps characters such as '*' and '(' literal.
  if (options.host_only) filters.push_back(fmt::format("(cn:dn:={})", ldapv3::escape_filter_value(*options.host_only)));
  if (options.physical_host_only) {
    // The option gives just a name, while the filter compares a full DN: "web" under
    // dc=example,dc=org becomes (physicalHost=cn=web,ou=devices,dc=example,dc=org).
    filters.push_back(fmt::format("(physicalHost=cn={},ou=devices,{})",
                                  ldapv3::escape_filter_value(*options.physical_host_only), base_dn));
  }
  if (options.project_only) {
    filters.push_back(fmt::format("(relatedToProject=cn={},ou=projects,{})",
                                  ldapv3::escape_filter_value(*options.project_only), base_dn));
  }
  return filters;
}

// Several restrictions widen the result: an entry needs to meet one of them, not all. With A and B
// the filter is (&(objectClass=sshServer)(|AB)); a single restriction needs no inner group, and
// none leaves the class test alone.
std::string search_filter(const std::vector<std::string>& filters) {
  constexpr std::string_view ssh_server = "(objectClass=sshServer)";
  if (filters.empty()) return std::string(ssh_server);
  if (filters.size() == 1) return fmt::format("(&{}{})", ssh_server, filters.front());
  return fmt::format("(&{}(|{}))", ssh_server, fmt::join(filters, ""));
}

void generated_ldap_search_entry_handler(
    PrintedDn dn, std::vector<std::string> cn, std::vector<std::string> ssh_alias,
    std::optional<std::string> ssh_hostname, std::optional<std::string> ssh_address_family,
    std::optional<std::uint16_t> ssh_port, std::optional<std::string> ssh_user,
    std::optional<std::string> ssh_proxy_command, std::optional<bool> ssh_forward_x_11,
    std::optional<bool> ssh_forward_x_11_trusted, std::optional<bool> ssh_forward_agent,
    std::vector<std::string> ssh_local_forward, std::vector<std::string> ssh_remote_forward,
    std::optional<std::string> ssh_kex_algorithms, std::optional<std::string> ssh_host_key_algorithms,
    std::optional<std::string> ssh_pubkey_accepted_algorithms, std::optional<std::string> ssh_ma_cs,
    std::optional<std::string> ssh_ciphers, std::vector<SSHConfigEntry>& ssh_config_entries) {
  // Logged first, since dn.text is moved into the entry below.
  LOG_DEBUG("tarvish", "Found SSH server {}", dn.text);
  // Counted before cn is moved from, after which its size can no longer be relied on.
  const std::size_t cn_count = cn.size();
  std::vector<std::string> aliases;
  if (ssh_alias.empty()) {
    aliases = std::move(cn);
  } else {
    aliases.reserve(cn.size() + ssh_alias.size());
    // The cn values go first so that cn_count marks the border: cn {a} with aliases {b, c} gives
    // {a, b, c} and a count of 1.
    std::ranges::move(cn, std::back_inserter(aliases));
    std::ranges::move(ssh_alias, std::back_inserter(aliases));
  }
  // Designated initializers have to follow the order in which SSHConfigEntry declares its members.
  ssh_config_entries.push_back(SSHConfigEntry{
      .dn = std::move(dn.text),
      .host_name = std::move(ssh_hostname),
      .aliases = std::move(aliases),
      .address_family = std::move(ssh_address_family),
      .port = ssh_port,
      .user = std::move(ssh_user),
      .proxy_command = std::move(ssh_proxy_command),
      .forward_x11 = ssh_forward_x_11,
      .forward_x11_trusted = ssh_forward_x_11_trusted,
      .forward_agent = ssh_forward_agent,
      .local_forward = std::move(ssh_local_forward),
      .remote_forward = std::move(ssh_remote_forward),
      .key_exchange_algorithms = std::move(ssh_kex_algorithms),
      .host_key_algorithms = std::move(ssh_host_key_algorithms),
      .pubkey_accepted_algorithms = std::move(ssh_pubkey_accepted_algorithms),
      .message_authentication_codes = std::move(ssh_ma_cs),
      .ciphers = std::move(ssh_ciphers),
      .cn_count = cn_count,
  });
}

namespace {

// The attributes of the device search, in the handler's order, handed to `search`.
template <class Search>
auto with_device_attributes(Search&& search) {
  using common::attr;
  using OptText = std::optional<std::string>;
  using OptBool = std::optional<bool>;
  using Texts = std::vector<std::string>;
  // The values reach the handler by position. Swapping two of the same type, such as
  // sshLocalForward and sshRemoteForward, would still compile and fill the wrong fields.
  return search(attr<Texts>("cn"), attr<Texts>("sshAlias"), attr<OptText>("sshHostname"),
                attr<OptText>("sshAddressFamily"), attr<std::optional<std::uint16_t>>("sshPort"),
                attr<OptText>("sshUser"), attr<OptText>("sshProxyCommand"), attr<OptBool>("sshForwardX11"),
                attr<OptBool>("sshForwardX11Trusted"), attr<OptBool>("sshForwardAgent"),
                attr<Texts>("sshLocalForward"), attr<Texts>("sshRemoteForward"), attr<OptText>("sshKexAlgorithms"),
                attr<OptText>("sshHostKeyAlgorithms"), attr<OptText>("sshPubkeyAcceptedAlgorithms"),
                attr<OptText>("sshMACs"), attr<OptText>("sshCiphers"));
}

// The run when none of tarvish's own debug lines are logged: each block is built as soon
// as its entry is in, while the server is still sending, then sorted and printed once the
// search has succeeded. What is printed, and where a failure stops it, is what the
// entry-by-entry writer gives.
std::expected<void, SSHConfigError> generate_prepared(ldapv3::Connection& ldap, const std::string& base,
                                                      const std::string& filter, Dialect dialect,
                                                      const Options& options) {
  std::vector<PreparedBlock> blocks;
  std::vector<SSHConfigEntry> entry;  // the handler's list, one entry at a time
  auto searched = with_device_attributes([&](auto... attrs) {
    return common::convert_each<SSHConfigError, std::string>(
        ldap, base, ldapv3::Scope::one, filter,
        [&](std::string dn, auto&&... values) {
          generated_ldap_search_entry_handler(std::move(dn), std::move(values)..., entry);
          // The handler has just appended exactly one entry to the emptied list, so back() is the
          // current one. It is moved from here and then cleared away.
          blocks.push_back(prepare_block(std::move(entry.back()), dialect, options));
          entry.clear();
        },
        attrs...);
  });
  // Blocks built before a failure are dropped, so a search that breaks off halfway prints none of
  // them.
  if (!searched) return std::unexpected(std::move(searched.error()));
  sort_by_aliases(blocks);
  return write_prepared_blocks(std::move(blocks));
}

}  // namespace

std::expected<void, SSHConfigError> generate(const std::vector<std::string>& args) {
  // Parsed before connecting, so a bad command line fails without a directory connection.
  auto options = parse_options(args);
  if (!options) return std::unexpected(std::move(options.error()));
  LOG_DEBUG("tarvish", "{}", logging::debug_pretty(*options));

  auto connected = dirlink::connect();
  if (!connected) return std::unexpected(std::move(connected.error()));
  // References into connected, which must outlive every use of the connection below.
  auto& [ldap, base_dn] = *connected;

  const std::vector<std::string> filters = restriction_filters(*options, base_dn);
  const std::string filter = search_filter(filters);
  LOG_DEBUG("tarvish", "Using filter: {}", filter);
  // Searched with scope one, so only entries directly below ou=devices are found.
  const std::string base = fmt::format("ou=devices,{}", base_dn);

  static const logging::Site debug_site(logging::Level::debug, "tarvish");
  // A version that does not parse raises no error here; the run just takes the longer route. So
  // does a run with debug logging on, because the list of entries logged below exists only there.
  if (const auto version = common::OpenSshVersion::parse(options->openssh_version); version && !debug_site.enabled()) {
    return generate_prepared(ldap, base, filter, dialect_of(*version), *options);
  }

  // The handler only prints the DN: it is printed as soon as its entry is in.
  auto received = with_device_attributes([&](auto... attrs) {
    return common::receive<SSHConfigError, std::string>(ldap, base, ldapv3::Scope::one, filter, attrs...);
  });
  if (!received) return std::unexpected(std::move(received.error()));
  std::vector<SSHConfigEntry> ssh_config_entries;
  // One entry per search entry: room for all at once, the list is never copied as it grows.
  ssh_config_entries.reserve(received->size());
  // The rvalue call lets each() use up the received entries. The callback itself always succeeds,
  // so an error checked afterwards comes from each().
  auto searched = std::move(*received).each(
      [&](std::string dn, auto&&... values) -> std::expected<void, SSHConfigError> {
        generated_ldap_search_entry_handler(std::move(dn), std::move(values)..., ssh_config_entries);
        return {};
      });
  if (!searched) return std::unexpected(std::move(searched.error()));

  // Logged before sorting, so the log shows the order in which the entries were collected.
  LOG_DEBUG("tarvish", "{}", logging::debug_pretty(ssh_config_entries));
  sort_ssh_config_entries(ssh_config_entries);
  return write_ssh_config_entries(std::move(ssh_config_entries), *options);
}

// Returns nothing on success and the failure's text otherwise.
std::optional<std::string> run(const std::vector<std::string>& args) {
  // Declared outside the block so that the text outlives both the span and the result it is made
  // from.
  std::optional<std::string> failure;
  {
    // The span closes before the frame logs the report, which stands outside every span.
    LOG_SPAN(span, logging::Level::info, "tarvish", "generate");
    if (auto done = generate(args); !done) failure = fmt::format("{}", done.error());
  }
  return failure;
}

}  // namespace tarvish
