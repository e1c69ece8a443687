// One open LDAP v3 connection, driven by the threads that use it.
//
// There is no background task: the thread that waits for an operation writes its request
// and reads and dispatches the server's responses itself until its own response is in.
// Several threads may use one connection at once; one of them drives at a time, the
// responses it reads for the others are handed to their operations, and when it is done
// another waiting thread takes over. A thread blocked writing a request never keeps the
// driver from reading. Once the connection has ended, every operation fails at once.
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
  // Called once when the connection ends with an error, on a short-lived thread of its
  // own, so that what it logs carries none of the caller's spans. The operation that met
  // the end returns only after it has returned. It may use the connection: whatever it
  // starts there fails at once with Error::Kind::closed.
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
  // server name, "ldapi" with a percent-encoded socket path) on the calling thread; a host
  // name (not an IP address) is resolved on the runtime's pool (see runtime.hpp). Any
  // other scheme or text is Error::Kind::url; a failed resolution or connect is
  // Error::Kind::io, a failed TLS handshake (untrusted certificate, name or address
  // mismatch) Error::Kind::tls. There is no connect time-out.
  //
  // When the connection ends with an error (end of stream, reset, TLS or protocol
  // failure, a notice of disconnection) Settings::on_driver_error is called once; every
  // pending and later operation then fails with Error::Kind::closed. Dropping the handle
  // closes the socket without an unbind and without reporting an error; no operation may
  // still be running on it then.
  static std::expected<Connection, Error> open(std::string_view url, Settings settings);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Each operation blocks the calling thread until its final response is in.

  // SASL bind; a result other than success is Error::result.
  std::expected<LdapResult, Error> sasl_bind(std::string_view mechanism, const Bytes& credentials);

  // Extended operation; a result other than success is Error::result.
  std::expected<ExtendedResponse, Error> extended(std::string_view oid, std::optional<Bytes> value);

  // Search with neverDerefAliases, no size or time limit, typesOnly false and no
  // controls. The filter is parsed before anything is sent (Error::Kind::filter).
  // A result other than success is Error::result; its entries are discarded.
  std::expected<SearchResult, Error> search(std::string_view base, Scope scope, std::string_view filter,
                                            const std::vector<std::string>& attrs);

  using EntrySink = std::function<void(SearchEntry&&)>;

  // The same search, but each entry is handed to `on_entry` in the server's order as soon
  // as it is received, so that the caller can work on it while the rest arrives; the
  // result then holds none. `on_entry` runs on the calling thread, outside the
  // connection's locks, and never after the call has returned; it must not use the
  // connection. An exception it throws leaves this call and may end the connection: every
  // pending and later operation then fails with Error::Kind::closed, none is left waiting
  // for a driver. Whether the search
  // succeeded is known only from the result: entries handed over before a failure are
  // not taken back.
  std::expected<SearchResult, Error> search(std::string_view base, Scope scope, std::string_view filter,
                                            const std::vector<std::string>& attrs, const EntrySink& on_entry);

 private:
  struct State;
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ldapv3
