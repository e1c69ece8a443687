// The scripted LDAP server of the driver's tests: blocking sockets on a thread of its own.
#include "fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace fake {

namespace {

// Milliseconds for one wait, not for a whole script: each poll starts afresh. The TLS handshake
// limit divides this by 1000, so below 1000 it would become 0, which SO_RCVTIMEO takes as no
// limit.
constexpr int wait_ms = 5000;

// False on time-out or a poll error. Hang-up also counts as readable, so the read that follows is
// what reports the end of the stream.
bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// BER length octets: one octet below 128, otherwise a count octet with the top bit set, then the
// big-endian digits. 300 is 0x012c, so the result is 82 01 2c.
Bytes length(std::size_t n) {
  if (n < 0x80) return {static_cast<std::uint8_t>(n)};
  Bytes digits;
  for (; n > 0; n >>= 8) digits.insert(digits.begin(), static_cast<std::uint8_t>(n & 0xff));
  digits.insert(digits.begin(), static_cast<std::uint8_t>(0x80 | digits.size()));
  return digits;
}

Bytes result(std::uint8_t op, std::uint32_t rc, std::string_view matched, std::string_view text, const Bytes& more = {}) {
  return tlv(op, cat({integer(0x0a, rc), octets(0x04, matched), octets(0x04, text), more}));
}

// Escapes '/' too, so a whole socket path fits in the host part of a URL: "/tmp/s" becomes
// "%2Ftmp%2Fs". The unsigned loop variable matters because std::isalnum is undefined for negative
// values.
std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The port is left at 0 so the kernel picks a free one, and getsockname reads it back. The socket
// is already listening on return, so a client may connect before the server thread runs.
int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    throw std::runtime_error(fmt::format("fake server: cannot listen: {}", std::strerror(errno)));
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  auto len = length(content.size());
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes integer(std::uint8_t tag, std::int64_t v) {
  Bytes content;
  // Takes octets from the low end until only sign is left. Testing after the first pass gives zero
  // its one octet, and -1 must end the loop because shifting a negative number right never reaches
  // 0.
  do {
    content.insert(content.begin(), static_cast<std::uint8_t>(v & 0xff));
    v >>= 8;
  } while (v != 0 && v != -1);
  // Keep the sign: a leading octet whose top bit disagrees needs one more.
  if ((v == 0 && (content.front() & 0x80)) || (v == -1 && !(content.front() & 0x80))) {
    // Here v is 0 or -1, so the added octet is 00 or ff: 128 becomes 00 80 rather than 80, which
    // would read as -128, and -129 becomes ff 7f.
    content.insert(content.begin(), static_cast<std::uint8_t>(v & 0xff));
  }
  return tlv(tag, content);
}

Bytes octets(std::uint8_t tag, std::string_view s) { return tlv(tag, Bytes(s.begin(), s.end())); }

// Builds a fresh vector from copies, so callers can pass the very variable they assign the result
// to.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes message(std::int32_t id, const Bytes& op) { return tlv(0x30, cat({integer(0x02, id), op})); }

Bytes bind_response(std::int32_t id, std::uint32_t rc, std::string_view matched, std::string_view text) {
  return message(id, result(0x61, rc, matched, text));
}

// A missing name or value leaves its element out, while an empty string still sends one of length
// zero, such as 8a 00.
Bytes extended_response(std::int32_t id, std::uint32_t rc, std::optional<std::string_view> name,
                        std::optional<std::string_view> value, std::string_view text) {
  Bytes more;
  if (name) more = cat({more, octets(0x8a, *name)});
  if (value) more = cat({more, octets(0x8b, *value)});
  return message(id, result(0x78, rc, "", text, more));
}

// Each attribute is a sequence of its type and a set of values; one without values still carries
// the empty set 31 00.
Bytes search_entry(std::int32_t id, std::string_view dn,
                   const std::vector<std::pair<std::string, std::vector<std::string>>>& attrs) {
  Bytes list;
  for (const auto& [type, values] : attrs) {
    Bytes set;
    for (const auto& v : values) set = cat({set, octets(0x04, v)});
    list = cat({list, tlv(0x30, cat({octets(0x04, type), tlv(0x31, set)}))});
  }
  return message(id, tlv(0x64, cat({octets(0x04, dn), tlv(0x30, list)})));
}

Bytes search_reference(std::int32_t id, const std::vector<std::string>& urls) {
  Bytes content;
  for (const auto& u : urls) content = cat({content, octets(0x04, u)});
  return message(id, tlv(0x73, content));
}

Bytes intermediate_response(std::int32_t id) { return message(id, tlv(0x79, octets(0x80, "1.2.3.4"))); }

Bytes search_done(std::int32_t id, std::uint32_t rc, std::string_view matched, std::string_view text) {
  return message(id, result(0x65, rc, matched, text));
}

Peer::~Peer() { close(); }

// Returns the count of bytes read, 0 once the client has closed, or -1 on time-out or error. It
// may return fewer than n.
long Peer::receive(std::uint8_t* out, std::size_t n) {
  for (;;) {
    // Bytes OpenSSL has already decrypted no longer make the socket readable, so polling first
    // could time out on data that is already here.
    if (!(ssl_ && SSL_pending(ssl_) > 0) && !wait_readable(fd_)) return -1;
    if (!ssl_) {
      ssize_t r = ::recv(fd_, out, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
    int r = SSL_read(ssl_, out, static_cast<int>(n));
    if (r > 0) return r;
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ) continue;  // a record without application data
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    // A client that drops the connection without close_notify has closed it all the same.
    if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) return 0;
    return -1;
  }
}

bool Peer::read_exact(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const long r = receive(out, n);
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Reads exactly one message by its outer length, leaving any later one in the stream. After a
// malformed header the position is no longer at a message boundary.
std::optional<Request> Peer::read_request() {
  if (fd_ < 0) return std::nullopt;
  std::uint8_t head[2];
  if (!read_exact(head, 2) || head[0] != 0x30) return std::nullopt;
  Bytes raw{head[0], head[1]};
  std::size_t len = head[1];
  if (head[1] & 0x80) {
    const std::size_t n = head[1] & 0x7f;
    // A count of 0 is the indefinite form, which LDAP does not allow. With 82 01 2c, n is 2 and
    // the loop below yields 300.
    if (n == 0 || n > 4) return std::nullopt;
    Bytes digits(n);
    if (!read_exact(digits.data(), n)) return std::nullopt;
    raw.insert(raw.end(), digits.begin(), digits.end());
    len = 0;
    for (auto d : digits) len = (len << 8) | d;
  }
  const std::size_t body = raw.size();
  raw.resize(body + len);
  if (!read_exact(raw.data() + body, len)) return std::nullopt;
  // messageID INTEGER (short form, as the client writes it), then the protocolOp tag.
  const std::uint8_t* p = raw.data() + body;
  // The content must hold the two header octets, the ID and one tag octet. For 02 01 05 60 that
  // means at least 4, with the tag at index 3. The first test keeps p[0] and p[1] in range.
  if (len < 3 || p[0] != 0x02 || p[1] < 1 || p[1] > 4 || len < 2u + p[1] + 1u) return std::nullopt;
  Request req;
  for (std::size_t i = 0; i < p[1]; ++i) req.message_id = (req.message_id << 8) | p[2 + i];
  req.op = p[2 + p[1]];
  req.raw = std::move(raw);
  return req;
}

// False also on time-out or when this side is already closed. A byte that does arrive is consumed.
bool Peer::closed_by_client() {
  if (fd_ < 0) return false;
  std::uint8_t byte;
  return receive(&byte, 1) == 0;
}

bool Peer::wait_for_data() { return fd_ >= 0 && ((ssl_ && SSL_pending(ssl_) > 0) || wait_readable(fd_)); }

void Peer::send(const Bytes& bytes) {
  std::size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    const long r = ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                        : ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    // The stream is broken part-way through: the client must see it end, not wait.
    if (r <= 0) return close();
    done += static_cast<std::size_t>(r);
  }
}

void Peer::send_after_ticket(const Bytes& bytes) {
  if (!ssl_) return;
  int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  SSL_new_session_ticket(ssl_);
  send(bytes);
  on = 0;
  if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

// `piece` must be above 0 or the loop never advances. Ten bytes in pieces of 4 go out as 4, 4 and
// 2.
void Peer::send_in_pieces(const Bytes& bytes, std::size_t piece) {
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    send(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n)));
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
}

void Peer::reset() {
  if (fd_ < 0) return;
  // Lingering with a zero time-out makes close discard unsent data and send a reset on TCP.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

// May be called repeatedly: the cleared fields make the destructor harmless after a script has
// closed or reset the peer. SSL_free neither sends close_notify nor closes a descriptor given
// through SSL_set_fd, hence the separate close.
void Peer::close() {
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string Peer::server_name() const {
  const char* name = ssl_ ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
  return name ? name : "";
}

FakeServer::FakeServer(int listener, std::string url, Script script, std::shared_ptr<SSL_CTX> ctx)
    : listener_(listener), url_(std::move(url)) {
  thread_ = std::thread([fd = listener_, script = std::move(script), ctx = std::move(ctx)] {
    if (!wait_readable(fd)) return;
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on a local socket
    // A client that stops reading must not hold the thread forever either.
    const timeval send_limit{wait_ms / 1000, 0};
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    SSL* ssl = nullptr;
    if (ctx) {
      // A client that never finishes the handshake must not hold the thread forever.
      timeval limit{wait_ms / 1000, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ssl = SSL_new(ctx.get());
      SSL_set_fd(ssl, client);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(client);
        return;
      }
    }
    Peer peer(client, ssl);
    script(peer);
  });
}

// The source keeps -1 and a thread that is not joinable, so its destructor does nothing.
FakeServer::FakeServer(FakeServer&& other) noexcept
    : listener_(std::exchange(other.listener_, -1)), url_(std::move(other.url_)), thread_(std::move(other.thread_)) {}

FakeServer::~FakeServer() {
  // Joined before the listener is closed, because the thread may still be polling or accepting on
  // that descriptor.
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

FakeServer FakeServer::tcp(Script script) {
  std::uint16_t port = 0;
  int fd = listen_loopback(port);
  return FakeServer(fd, fmt::format("ldap://127.0.0.1:{}", port), std::move(script));
}

FakeServer FakeServer::tls(std::shared_ptr<SSL_CTX> ctx, std::string_view host, Script script) {
  std::uint16_t port = 0;
  int fd = listen_loopback(port);
  return FakeServer(fd, fmt::format("ldaps://{}:{}", host, port), std::move(script), std::move(ctx));
}

FakeServer FakeServer::local(std::string path, Script script) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path exactly filling sun_path is refused too, which leaves a zero octet from the cleared
  // struct as terminator.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("fake server: socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  // bind fails if the path already exists, which is why a leftover socket file is unlinked first.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    throw std::runtime_error(fmt::format("fake server: cannot listen on {}: {}", path, std::strerror(errno)));
  }
  return FakeServer(fd, "ldapi://" + percent_encode(path), std::move(script));
}

}  // namespace fake
