// The client's error: a server result other than success, or a failure of another kind
// (transport, TLS, protocol, filter or URL syntax) with its own text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ldapv3 {

// LDAPResult: result code, matched DN, diagnostic message and referral URLs.
struct LdapResult {
  std::uint32_t rc = 0;
  std::string matched;
  std::string text;
  std::vector<std::string> refs;
};

class Error {
 public:
  enum class Kind : std::uint8_t { result, io, tls, protocol, filter, url, closed };

  static Error result(LdapResult r) { return Error(Kind::result, std::move(r), {}); }
  static Error failure(Kind kind, std::string message) { return Error(kind, std::nullopt, std::move(message)); }

  Kind kind() const { return kind_; }
  // The server's result when the error is one; null otherwise.
  const LdapResult* server_result() const { return result_ ? &*result_ : nullptr; }
  // The failure's own text (empty for server results, whose text is built by fmt).
  const std::string& message() const { return message_; }

 private:
  Error(Kind kind, std::optional<LdapResult> r, std::string message)
      : kind_(kind), result_(std::move(r)), message_(std::move(message)) {}
  Kind kind_;
  std::optional<LdapResult> result_;
  std::string message_;
};

}  // namespace ldapv3

// Display form of the client error.
template <>
struct fmt::formatter<ldapv3::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ldapv3::Error& e, Ctx& ctx) const {
    if (const auto* r = e.server_result()) {
      return fmt::format_to(ctx.out(), "LDAP operation result: rc={}, dn: \"{}\", text: \"{}\"", r->rc,
                            r->matched, r->text);
    }
    return fmt::format_to(ctx.out(), "{}", e.message());
  }
};
