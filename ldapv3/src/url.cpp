// Parser of the LDAP URLs the connection accepts.
#include "ldapv3/url.hpp"

#include <fmt/format.h>

namespace ldapv3 {

namespace {

std::unexpected<Error> url_error(std::string_view text, std::string_view what) {
  return std::unexpected(Error::failure(Error::Kind::url, fmt::format("invalid LDAP URL '{}': {}", text, what)));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// reg-name characters of RFC 3986 that a host name can carry, without percent escapes.
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )   (RFC 3986)
bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// True when a later "scheme://" stands after a blank: a list of URLs, as ldap.conf's URI
// may hold. A blank is never part of a URL itself (it would be escaped as "%20").
bool holds_several_urls(std::string_view text, std::size_t first_sep) {
  for (auto sep = text.find("://", first_sep + 3); sep != std::string_view::npos; sep = text.find("://", sep + 3)) {
    std::size_t start = sep;
    while (start > 0 && is_scheme_char(text[start - 1])) --start;
    if (start < sep && start > 0 && is_blank(text[start - 1])) return true;
  }
  return false;
}

}  // namespace

std::expected<LdapUrl, Error> parse_url(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return url_error(text, "expected \"scheme://\"");
  // The connection goes to one server; taking the first of a list would hide the others.
  if (holds_several_urls(text, sep)) return url_error(text, "expected one URL, found several");
  const std::string scheme = lower(text.substr(0, sep));
  LdapUrl url;
  if (scheme == "ldap") {
    url.scheme = LdapUrl::Scheme::ldap;
    url.port = 389;
  } else if (scheme == "ldaps") {
    url.scheme = LdapUrl::Scheme::ldaps;
    url.port = 636;
  } else if (scheme == "ldapi") {
    url.scheme = LdapUrl::Scheme::ldapi;
  } else {
    return url_error(text, fmt::format("unsupported scheme '{}'", text.substr(0, sep)));
  }

  // hostport ends at the first "/"; what follows (dn, attributes, scope, filter) is ours to ignore.
  std::string_view hostport = text.substr(sep + 3);
  if (const auto slash = hostport.find('/'); slash != std::string_view::npos) hostport = hostport.substr(0, slash);
  // A query without a path ("ldap://h?cn") would otherwise end up in the port.
  if (hostport.find_first_of("?#") != std::string_view::npos) return url_error(text, "expected '/' before the query");

  if (url.scheme == LdapUrl::Scheme::ldapi) {
    if (hostport.empty()) {
      url.socket_path = default_ldapi_socket;
      return url;
    }
    std::string path;
    for (std::size_t i = 0; i < hostport.size(); ++i) {
      if (hostport[i] != '%') {
        path.push_back(hostport[i]);
        continue;
      }
      if (hostport.size() - i < 3 || hex_value(hostport[i + 1]) < 0 || hex_value(hostport[i + 2]) < 0) {
        return url_error(text, "expected two hex digits after '%'");
      }
      path.push_back(static_cast<char>(hex_value(hostport[i + 1]) * 16 + hex_value(hostport[i + 2])));
      i += 2;
    }
    if (path.find('\0') != std::string::npos) return url_error(text, "NUL in the socket path");
    url.socket_path = std::move(path);
    return url;
  }

  std::string_view port_text;
  bool has_port = false;
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) return url_error(text, "expected ']' after the IPv6 address");
    url.host = std::string(hostport.substr(1, close - 1));
    if (url.host.empty() || url.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos ||
        url.host.find(':') == std::string::npos) {
      return url_error(text, "invalid IPv6 address");
    }
    const auto after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return url_error(text, "expected ':' or '/' after the IPv6 address");
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    const auto colon = hostport.find(':');
    url.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = hostport.substr(colon + 1);
    }
    for (const char c : url.host) {
      if (!is_host_char(c)) return url_error(text, fmt::format("invalid character '{}' in the host", c));
    }
  }
  if (url.host.empty()) return url_error(text, "no host");
  // An empty port means the default, as for any URI.
  if (has_port && !port_text.empty()) {
    std::uint32_t port = 0;
    for (const char c : port_text) {
      if (c < '0' || c > '9') return url_error(text, fmt::format("invalid port '{}'", port_text));
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return url_error(text, fmt::format("port '{}' out of range", port_text));
    }
    if (port == 0) return url_error(text, "port 0");
    url.port = static_cast<std::uint16_t>(port);
  }
  return url;
}

}  // namespace ldapv3
