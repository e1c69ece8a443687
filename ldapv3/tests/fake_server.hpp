// A scripted LDAP server for the driver's tests: one client on a loopback TCP port or a
// local socket, answered with BER written by hand, including faults no real server sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

namespace fake {

using Bytes = std::vector<std::uint8_t>;

// Hand-made BER, independent of the client's codec so that a fault in one is not hidden
// by the same fault in the other.
Bytes tlv(std::uint8_t tag, const Bytes& content);
Bytes integer(std::uint8_t tag, std::int64_t v);
Bytes octets(std::uint8_t tag, std::string_view s);
Bytes cat(std::initializer_list<Bytes> parts);

// LDAPMessage { messageID, protocolOp }.
Bytes message(std::int32_t id, const Bytes& op);

Bytes bind_response(std::int32_t id, std::uint32_t rc, std::string_view matched = "", std::string_view text = "");
Bytes extended_response(std::int32_t id, std::uint32_t rc, std::optional<std::string_view> name,
                        std::optional<std::string_view> value, std::string_view text = "");
Bytes search_entry(std::int32_t id, std::string_view dn,
                   const std::vector<std::pair<std::string, std::vector<std::string>>>& attrs);
Bytes search_reference(std::int32_t id, const std::vector<std::string>& urls);
Bytes intermediate_response(std::int32_t id);
Bytes search_done(std::int32_t id, std::uint32_t rc, std::string_view matched = "", std::string_view text = "");

// protocolOp tags of the requests the client sends.
inline constexpr std::uint8_t bind_request = 0x60;
inline constexpr std::uint8_t search_request = 0x63;
inline constexpr std::uint8_t extended_request = 0x77;

struct Request {
  std::int32_t message_id = 0;
  std::uint8_t op = 0;
  Bytes raw;  // the whole message
};

// The accepted client. Every wait gives up after a few seconds so that a broken client
// fails its test instead of hanging it.
class Peer {
 public:
  // `ssl`, when given, is an accepted TLS session over `fd`; the peer owns both.
  explicit Peer(int fd, SSL* ssl = nullptr) : fd_(fd), ssl_(ssl) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer();

  // The next request, or std::nullopt on end of stream, time-out or a malformed request.
  std::optional<Request> read_request();
  // Waits for the client to close; true when it did so without sending anything more.
  bool closed_by_client();
  // Waits until the client has sent something not yet read; false on a time-out.
  bool wait_for_data();
  // A send that cannot finish in time (the client does not read) closes the connection.
  void send(const Bytes& bytes);
  // TLS 1.3 only: a new session ticket and `bytes` behind it, in one TCP segment, so
  // that the client receives the record without application data and the response at once.
  void send_after_ticket(const Bytes& bytes);
  // Sends `bytes` in pieces of `piece` bytes, pausing between them so they arrive apart.
  void send_in_pieces(const Bytes& bytes, std::size_t piece);
  // Closes with a TCP reset instead of an orderly end of stream.
  void reset();
  void close();
  // The server name the client sent (TLS only; empty without one).
  std::string server_name() const;

 private:
  bool read_exact(std::uint8_t* out, std::size_t n);
  long receive(std::uint8_t* out, std::size_t n);
  int fd_;
  SSL* ssl_;
  Bytes buf_;
};

class FakeServer {
 public:
  using Script = std::function<void(Peer&)>;

  // Listens on 127.0.0.1 on a free port; `url()` is "ldap://127.0.0.1:PORT".
  static FakeServer tcp(Script script);
  // Listens on the local socket `path`; `url()` is "ldapi://" with the path percent-encoded.
  static FakeServer local(std::string path, Script script);
  // Like tcp(), speaking TLS from the first byte with `ctx`; `url()` is "ldaps://" with
  // `host` and the port. The script runs only when the handshake succeeds.
  static FakeServer tls(std::shared_ptr<SSL_CTX> ctx, std::string_view host, Script script);

  FakeServer(FakeServer&& other) noexcept;
  FakeServer& operator=(FakeServer&&) = delete;
  // Waits for the script to finish.
  ~FakeServer();

  const std::string& url() const { return url_; }

 private:
  FakeServer(int listener, std::string url, Script script, std::shared_ptr<SSL_CTX> ctx = nullptr);
  int listener_ = -1;
  std::string url_;
  std::thread thread_;
};

}  // namespace fake
