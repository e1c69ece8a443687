// The authorized_keys writer.
#include "writer.hpp"

#include <optional>

#include <fmt/format.h>

#include "common/openssh_version.hpp"
#include "logging/logging.hpp"

namespace velmora {
namespace {

// Only the double quote is escaped: the option grammar of authorized_keys knows no other
// escape, so a backslash stays as typed.
std::string quoted_value(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    // Only the quote gets a backslash in front: ls "a b" becomes "ls \"a b\"", with the outer pair
    // added before and after the loop.
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// The target version is parsed before any option is looked at, so an unreadable version is the
// error even when no option is asked for.
std::expected<std::vector<std::string>, AuthorizedKeysError> key_options(const Generate& o) {
  const auto given = common::OpenSshVersion::parse(o.openssh_version);
  if (!given) return std::unexpected(AuthorizedKeysError::OpenSshVersionParseError{o.openssh_version});

  std::vector<std::string> list;
  // Set at most once. From then on add() returns at once, so the error names the first refused
  // option in the order of the calls below.
  std::optional<AuthorizedKeysError> failure;
  // Adds `text` when `min` (if any) is not above the given version.
  auto add = [&](std::string text, std::string_view feature = {}, std::string_view min = {}) {
    if (failure) return;
    if (!min.empty()) {
      auto min_version = common::OpenSshVersion::parse(min);
      // The minimums are literals in this function, so a failure here is a mistake in the code,
      // not bad user input. The dereference on the next line relies on this call not returning.
      if (!min_version) logging::internal_failure(fmt::format("fixed OpenSSH version {} does not parse", min));
      // Strictly above: a target of exactly 7.2p1 still gets "restrict".
      if (*min_version > *given) {
        failure.emplace(AuthorizedKeysError::UnsupportedOpenSshVersionFeature{std::string(feature), *min_version,
                                                                              o.openssh_version});
        return;
      }
    }
    list.push_back(std::move(text));
  };
  auto flag = [&](bool set, std::string_view name) {
    if (set) add(std::string(name));
  };

  // The order of these calls is the output order and also decides which error wins: for a 7.1p1
  // target with both restrict and an expiry time, restrict is reported.
  if (o.command) add("command=" + quoted_value(*o.command));
  if (o.environment) add("environment=" + quoted_value(*o.environment));
  if (o.restrict) add("restrict", "restrict", "7.2p1");
  flag(o.no_port_forwarding, "no-port-forwarding");
  flag(o.port_forwarding, "port-forwarding");
  flag(o.no_x11_forwarding, "no-X11-forwarding");
  flag(o.x11_forwarding, "X11-forwarding");
  flag(o.no_agent_forwarding, "no-agent-forwarding");
  flag(o.agent_forwarding, "agent-forwarding");
  flag(o.no_pty, "no-pty");
  flag(o.pty, "pty");
  flag(o.no_user_rc, "no-user-rc");
  flag(o.user_rc, "user-rc");
  if (o.permit_open) add("permitopen=" + quoted_value(*o.permit_open));
  if (o.permit_listen) add("permitlisten=" + quoted_value(*o.permit_listen), "permitlisten", "7.8p1");
  if (o.from) add("from=" + quoted_value(*o.from));
  if (o.tunnel) add(fmt::format("tunnel=\"{}\"", *o.tunnel));
  if (o.expiry_time) add("expiry-time=" + quoted_value(*o.expiry_time), "expiry-time", "7.7p1");

  // A failure discards the options collected so far; the caller never gets a partial list.
  if (failure) return std::unexpected(std::move(*failure));
  return list;
}

std::string rfc4716_block(std::string_view key_content) {
  // Stays within the 72 bytes that RFC 4716 allows per line. A key text of 372 characters gives
  // five lines of 70 and one of 22.
  constexpr std::size_t line_length = 70;
  std::string out = "---- BEGIN SSH2 PUBLIC KEY ----\nComment: \"converted by velmora\"\n";
  for (std::size_t i = 0; i < key_content.size(); i += line_length) {
    // substr cuts the count at the end of the text, so the last, shorter line needs no special
    // case. Empty content gives no body line at all.
    out.append(key_content.substr(i, line_length));
    out += '\n';
  }
  out += "---- END SSH2 PUBLIC KEY ----\n";
  return out;
}

std::expected<void, AuthorizedKeysError> print_authorized_keys(const Generate& o, std::vector<SSHPublicKey> keys) {
  LOG_SPAN(span, logging::Level::info, "velmora", "print_authorized_keys",
           [&](logging::Fields& f) { f.field("o", o).field("keys", keys); });

  // Must stay ahead of the loop: a refused option then leaves standard output untouched.
  auto options = key_options(o);
  if (!options) return std::unexpected(std::move(options.error()));
  // The separating space belongs to the prefix, so a line without options starts directly with the
  // key type. The options restrict and pty give "restrict,pty " before it.
  const std::string prefix = options->empty() ? std::string() : fmt::format("{} ", fmt::join(*options, ","));

  for (const auto& key : keys) {
    if (key.key_comment) {
      logging::print(fmt::format("{}{} {} {}\n", prefix, key.key_type, key.key_content, *key.key_comment));
    } else {
      logging::print(fmt::format("{}{} {}\n", prefix, key.key_type, key.key_content));
    }
    if (o.include_rfc4716) logging::print(rfc4716_block(key.key_content));
  }
  return {};
}

}  // namespace velmora
