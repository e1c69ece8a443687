// One open LDAP v3 connection, driven by a background task on the runtime's workers.
//
// The calling thread submits an operation and blocks until its response has arrived;
// the driver writes queued requests, reads responses and hands each to the operation
// waiting for its message ID. Once the driver has ended, every operation fails at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <expected>

#include <openssl/ssl.h>

#include "ldapv3/error.hpp"
#include "ldapv3/search_entry.hpp"

namespace ldapv3 {

struct Settings {
  // The TLS connector for "ldaps" URLs; shared with every connection made from it.
  std::shared_ptr<SSL_CTX> tls;
  // Called once, on a worker thread, when the driver ends with an error.
  std::function<void(const Error&)> on_driver_error;
};

struct ExtendedResponse {
  LdapResult result;
  std::optional<std::string> name;
  std::optional<Bytes> value;
};

struct SearchResult {
  std::vector<SearchEntry> entries;
  std::vector<std::string> refs;  // URLs of search result references
  LdapResult result;
};

class Connection {
 public:
  // Opens `url` ("ldap", "ldaps" with TLS from the first byte and the URL's host as
  // server name, "ldapi" with a percent-encoded socket path) and starts the driver on
  // the runtime (see runtime.hpp). Any other scheme or text is Error::Kind::url; a
  // failed resolution or connect is Error::Kind::io, a failed TLS handshake (untrusted
  // certificate, name or address mismatch) Error::Kind::tls. There is no connect time-out.
  //
  // When the driver ends with an error (end of stream, reset, TLS or protocol failure, a
  // notice of disconnection) it calls Settings::on_driver_error once; every pending and
  // later operation then fails with Error::Kind::closed. Dropping the last handle closes
  // the socket without an unbind and without reporting an error.
  //
  // The driver holds one worker of the runtime until the last handle is gone: the runtime
  // needs a worker for each connection open at once, and joining it waits for them.
  static std::expected<Connection, Error> open(std::string_view url, Settings settings);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // SASL bind; a result other than success is Error::result.
  std::expected<LdapResult, Error> sasl_bind(std::string_view mechanism, const Bytes& credentials);

  // Extended operation; a result other than success is Error::result.
  std::expected<ExtendedResponse, Error> extended(std::string_view oid, std::optional<Bytes> value);

  // Search with neverDerefAliases, no size or time limit, typesOnly false and no
  // controls. The filter is parsed before anything is sent (Error::Kind::filter).
  // A result other than success is Error::result; its entries are discarded.
  std::expected<SearchResult, Error> search(std::string_view base, Scope scope, std::string_view filter,
                                            const std::vector<std::string>& attrs);

  struct State;

 private:
  explicit Connection(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace ldapv3
