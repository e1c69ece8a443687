// Connection parameters: the builder, the OpenLDAP configuration reader and the defaults.
#include "dirlink/connect_parameters.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include "connect_parameters_detail.hpp"
#include "logging/logging.hpp"

namespace dirlink {

// Fills a builder with the CA, client certificate and key paths from the user's .ldaprc and the
// URL from an ldap.conf, then turns it into finished parameters. A missing file is not an error:
// its fields stay unset, and build() later reports the first gap. The defaults fill only fields
// still unset, so they belong after the reader, whose setters overwrite whatever was there. The
// URL has no default; without a URI line or a caller's own value, build() keeps failing.
void debug_form(logging::DebugOut& out, const ConnectParameters& p) {
  out.record("ConnectParameters")
      .field("ca_cert_path", p.ca_cert_path)
      .field("client_cert_path", p.client_cert_path)
      .field("client_key_path", p.client_key_path)
      .field("url", p.url)
      .finish();
}

// Each setter replaces an earlier value, which is what lets a later line of a file win. Returning
// the builder allows chaining and fits the signature that Key::set expects.
ConnectParametersBuilder& ConnectParametersBuilder::ca_cert_path(std::string value) {
  ca_cert_path_ = std::move(value);
  return *this;
}
ConnectParametersBuilder& ConnectParametersBuilder::client_cert_path(std::string value) {
  client_cert_path_ = std::move(value);
  return *this;
}
ConnectParametersBuilder& ConnectParametersBuilder::client_key_path(std::string value) {
  client_key_path_ = std::move(value);
  return *this;
}
ConnectParametersBuilder& ConnectParametersBuilder::url(std::string value) {
  url_ = std::move(value);
  return *this;
}

// Copies the fields and leaves the builder intact, so a caller can add defaults after a failure
// and build again, as connect() does. Only the first missing field is reported. An empty string
// counts as set.
std::expected<ConnectParameters, ConnectParametersBuilderError> ConnectParametersBuilder::build() const {
  using Missing = ConnectParametersBuilderError::UninitializedField;
  if (!ca_cert_path_) return std::unexpected(Missing{"ca_cert_path"});
  if (!client_cert_path_) return std::unexpected(Missing{"client_cert_path"});
  if (!client_key_path_) return std::unexpected(Missing{"client_key_path"});
  if (!url_) return std::unexpected(Missing{"url"});
  return ConnectParameters{*ca_cert_path_, *client_cert_path_, *client_key_path_, *url_};
}

namespace detail {
namespace {

using Result = std::expected<std::reference_wrapper<ConnectParametersBuilder>, OpenLdapConnectParameterError>;

// A path holding a NUL names no file: stat() would look at the part before it.
bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  // stat() needs no read permission on the file itself, so an unreadable file still passes here
  // and then fails in apply_file with an IOError.
  return path.native().find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

std::optional<std::filesystem::path> account_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; the buffer then starts at 1024 bytes and
  // doubles on each ERANGE, to 2048, 4096 and so on.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A user without an account entry gives rc 0 with a null result, so both have to be checked.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
    // pw_dir points into the local buffer; the path takes its own copy before that goes away.
    return std::filesystem::path(found->pw_dir);
  }
}

// One key of a configuration file: its pattern, its name in the DEBUG event and the
// builder field it sets.
struct Key {
  // Needs one capturing group, because apply_file takes the value from it; without a group nothing
  // would ever match.
  const char* pattern;
  const char* event;
  ConnectParametersBuilder& (*set)(ConnectParametersBuilder&, std::string);
};

// Reads `path` and applies every matching line of every key, in file order, so the last
// match of a key wins. Patterns are compiled before any field is set.
std::expected<void, OpenLdapConnectParameterError> apply_file(ConnectParametersBuilder& builder,
                                                              const std::filesystem::path& path,
                                                              const std::vector<Key>& keys) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(OpenLdapConnectParameterError::IOError{std::move(text.error())});

  RE2::Options options;
  // A pattern that does not compile is returned as RegexError, so RE2 need not log it as well.
  options.set_log_errors(false);
  // RE2 objects can be neither copied nor moved, hence the pointers; patterns[i] belongs to
  // keys[i].
  std::vector<std::unique_ptr<RE2>> patterns;
  for (const auto& key : keys) {
    auto re = std::make_unique<RE2>(key.pattern, options);
    if (!re->ok()) return std::unexpected(OpenLdapConnectParameterError::RegexError{re->error()});
    patterns.push_back(std::move(re));
  }

  // The lines are views into *text, which must stay alive and unchanged during the loop.
  for (std::string_view line : split_lines(*text)) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      std::string value;
      if (RE2::PartialMatch(line, *patterns[i], &value)) {
        LOG_DEBUG("dirlink", "{} {}", keys[i].event, value);
        keys[i].set(builder, std::move(value));
      }
    }
  }
  return {};
}

}  // namespace

// Empty lines are kept, but a final line feed adds none: "a\r\n\nb\n" gives "a", "" and "b". A
// carriage return is dropped only before a line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto lf = text.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// An empty HOME is treated like an unset one, and the account database is asked instead.
std::optional<std::filesystem::path> home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home);
  return account_home();
}

Result openldap_connect_parameters(ConnectParametersBuilder& builder, const OpenLdapConfigPaths& paths) {
  LOG_SPAN(span, logging::Level::info, "dirlink", "openldap_connect_parameters");
  // Without a home directory ldap.conf is not read either; the unchanged builder is returned as a
  // success.
  if (!paths.home) return builder;

  const std::filesystem::path ldaprc = *paths.home / ".ldaprc";
  if (metadata_readable(ldaprc)) {
    LOG_DEBUG("dirlink", "Using .ldaprc at {}", logging::debug_string(ldaprc));
    static const std::vector<Key> tls_keys = {
        {"^TLS_CACERT *(.*)$", "Extracted .ldaprc TLS_CACERT value",
         [](ConnectParametersBuilder& b, std::string v) -> ConnectParametersBuilder& {
           return b.ca_cert_path(std::move(v));
         }},
        {"^TLS_CERT *(.*)$", "Extracted .ldaprc TLS_CERT value",
         [](ConnectParametersBuilder& b, std::string v) -> ConnectParametersBuilder& {
           return b.client_cert_path(std::move(v));
         }},
        {"^TLS_KEY *(.*)$", "Extracted .ldaprc TLS_KEY value",
         [](ConnectParametersBuilder& b, std::string v) -> ConnectParametersBuilder& {
           return b.client_key_path(std::move(v));
         }},
    };
    // An error here ends the whole read before ldap.conf is looked at.
    if (auto applied = apply_file(builder, ldaprc, tls_keys); !applied) return std::unexpected(applied.error());
  }

  // The fallback is only for a missing first file: one that exists but cannot be read is
  // an error, not a reason to look elsewhere.
  const std::filesystem::path& ldap_conf =
      metadata_readable(paths.ldap_conf) ? paths.ldap_conf : paths.ldap_conf_fallback;
  // Neither file exists: the URL keeps whatever value the builder had, and the call still
  // succeeds.
  if (!metadata_readable(ldap_conf)) return builder;

  LOG_DEBUG("dirlink", "Using ldap.conf at {}", logging::debug_string(ldap_conf));
  static const std::vector<Key> uri_key = {
      {"^URI *(.*)$", "Extracted ldap.conf URI value",
       [](ConnectParametersBuilder& b, std::string v) -> ConnectParametersBuilder& { return b.url(std::move(v)); }},
  };
  if (auto applied = apply_file(builder, ldap_conf, uri_key); !applied) return std::unexpected(applied.error());
  return builder;
}

}  // namespace detail

std::expected<std::reference_wrapper<ConnectParametersBuilder>, OpenLdapConnectParameterError>
openldap_connect_parameters(ConnectParametersBuilder& builder) {
  return detail::openldap_connect_parameters(
      builder, {detail::home_directory(), "/etc/ldap/ldap.conf", "/etc/openldap/ldap.conf"});
}

ConnectParametersBuilder& default_connect_parameters(ConnectParametersBuilder& builder) {
  LOG_SPAN(span, logging::Level::info, "dirlink", "default_connect_parameters");
  // These names are relative, so they resolve against the working directory. If .ldaprc gave only
  // TLS_CACERT, that path stays and just the certificate and key get defaults.
  if (!builder.ca_cert_path()) builder.ca_cert_path("ca.crt");
  if (!builder.client_cert_path()) builder.client_cert_path("client.crt");
  if (!builder.client_key_path()) builder.client_key_path("client.key");
  return builder;
}

}  // namespace dirlink
