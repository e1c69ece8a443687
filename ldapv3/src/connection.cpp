// The connection driver: opens the transport (TCP, TLS, local socket) with blocking
// calls on the caller's thread, and lets each waiting caller write its request and read
// and route responses by message ID itself, so an operation costs no thread hand-off.
#include "ldapv3/connection.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "ldapv3/protocol.hpp"
#include "ldapv3/runtime.hpp"
#include "ldapv3/url.hpp"

namespace ldapv3 {

namespace {

Error io_failure(std::string message) { return Error::failure(Error::Kind::io, std::move(message)); }
Error protocol_failure(std::string message) { return Error::failure(Error::Kind::protocol, std::move(message)); }
Error tls_failure(std::string message) { return Error::failure(Error::Kind::tls, std::move(message)); }

std::string system_text(int err) { return std::system_category().message(err); }

Error closed_by_server() { return io_failure("connection closed by the server"); }

// The view of a failed socket call on an open connection.
Error socket_error(int err) { return io_failure("I/O error: " + system_text(err)); }

// OpenSSL's reason alone, without the library name, which says nothing.
std::string ssl_reason(unsigned long code) {
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  return "unknown error";
}

// SSL_get_error judges a failed call by the thread's error queue, which must therefore be
// empty before each TLS call. Looking costs a fraction of clearing the queue's slots, and
// the queue is nearly always empty already.
void clear_tls_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

std::string host_port(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// A blocking connect; EINTR leaves the connect running, so wait for its outcome.
int connect_fd(int fd, const sockaddr* addr, socklen_t size) {
  if (::connect(fd, addr, size) == 0) return 0;
  if (errno != EINTR) return errno;
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Resolves a host name with a blocking getaddrinfo on the runtime's pool and waits for it.
// A task that the runtime drops unrun reports that instead, so the caller never hangs on
// a runtime that is gone.
class Resolution {
 public:
  using Results = asio::ip::tcp::resolver::results_type;

  static std::expected<Results, Error> run(const std::string& host, std::uint16_t port) {
    auto shared = std::make_shared<Shared>();
    auto executor = runtime();
    asio::post(executor, Resolution(shared, executor, host, port));
    std::unique_lock lock(shared->mutex);
    shared->changed.wait(lock, [&] { return shared->result.has_value(); });
    return std::move(*shared->result);
  }

  Resolution(Resolution&&) noexcept = default;
  Resolution& operator=(Resolution&&) = delete;
  ~Resolution() {
    if (shared_) finish(Error::failure(Error::Kind::closed, "connection lost: the runtime has stopped"));
  }

  void operator()() {
    asio::ip::tcp::resolver resolver(executor_);
    asio::error_code ec;
    auto results = resolver.resolve(host_, std::to_string(port_), ec);
    if (ec) return finish(io_failure(fmt::format("I/O error: cannot resolve '{}': {}", host_, ec.message())));
    finish(std::move(results));
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::expected<Results, Error>> result;
  };
  Resolution(std::shared_ptr<Shared> shared, asio::any_io_executor executor, std::string host, std::uint16_t port)
      : shared_(std::move(shared)), executor_(std::move(executor)), host_(std::move(host)), port_(port) {}

  template <class R>
  void finish(R&& result) {
    auto shared = std::move(shared_);
    std::lock_guard lock(shared->mutex);
    if constexpr (std::is_same_v<std::decay_t<R>, Error>) {
      shared->result.emplace(std::unexpected(std::forward<R>(result)));
    } else {
      shared->result.emplace(std::forward<R>(result));
    }
    shared->changed.notify_all();
  }

  std::shared_ptr<Shared> shared_;
  asio::any_io_executor executor_;
  std::string host_;
  std::uint16_t port_;
};

// A connected TCP socket to the first of the host's addresses that accepts.
std::expected<Fd, Error> connect_tcp(const std::string& host, std::uint16_t port) {
  std::vector<asio::ip::tcp::endpoint> endpoints;
  asio::error_code not_ip;
  const auto address = asio::ip::make_address(host, not_ip);
  if (!not_ip) {
    endpoints.emplace_back(address, port);
  } else {
    auto resolved = Resolution::run(host, port);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    for (const auto& entry : *resolved) endpoints.push_back(entry.endpoint());
  }
  // As each address fails, the last one's error is the one reported.
  int err = ENOENT;
  for (const auto& endpoint : endpoints) {
    Fd fd(::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (fd.get() < 0) {
      err = errno;
      continue;
    }
    err = connect_fd(fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size()));
    if (err != 0) continue;
    // Requests are small and each waits for its answer: do not let Nagle hold them.
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return std::unexpected(
      io_failure(fmt::format("I/O error: cannot connect to '{}': {}", host_port(host, port), system_text(err))));
}

std::expected<Fd, Error> connect_local(const std::string& path) {
  auto failed = [&](int err) {
    return std::unexpected(io_failure(fmt::format("I/O error: cannot connect to '{}': {}", path, system_text(err))));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte stays free for the terminating NUL of a path name.
  if (path.size() > sizeof addr.sun_path - 1) return failed(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return failed(errno);
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (const int err = connect_fd(fd.get(), reinterpret_cast<const sockaddr*>(&addr), size); err != 0) {
    return failed(err);
  }
  return fd;
}

enum class Expect : std::uint8_t { bind, extended, search };

constexpr std::string_view expect_name(Expect e) {
  switch (e) {
    case Expect::bind:
      return "bind";
    case Expect::extended:
      return "extended";
    case Expect::search:
      return "search";
  }
  return "unknown";
}

struct OpName {
  std::string_view operator()(const proto::BindResponse&) const { return "bind response"; }
  std::string_view operator()(const proto::SearchResultEntry&) const { return "search result entry"; }
  std::string_view operator()(const proto::SearchResultReference&) const { return "search result reference"; }
  std::string_view operator()(const proto::SearchResultDone&) const { return "search result done"; }
  std::string_view operator()(const ExtendedResponse&) const { return "extended response"; }
  std::string_view operator()(const proto::IntermediateResponse&) const { return "intermediate response"; }
};

// What a completed operation hands back to its caller.
using Reply = std::variant<LdapResult, ExtendedResponse, SearchResult>;

// A search that has received this many entries reads in batches (see Connection::State::bulk).
constexpr std::size_t bulk_after_entries = 64;

// One operation in flight; it lives on its caller's stack, which waits until `reply` is set.
struct Operation {
  Operation(Expect e, std::int32_t i, const Connection::EntrySink* s = nullptr) : expect(e), id(i), sink(s) {}
  Expect expect;
  std::int32_t id;
  const Connection::EntrySink* sink;  // search only: where its entries go as they come
  SearchResult collected;             // search only, until its done message
  std::size_t entries_seen = 0;
  std::size_t bulk_from = bulk_after_entries;  // entries_seen at which batched reading starts
  std::optional<std::expected<Reply, Error>> reply;
};

}  // namespace

namespace {
// The connection state whose end this thread is reporting, if any.
thread_local const void* reporting = nullptr;
}  // namespace

struct Connection::State {
  explicit State(Settings s) : settings(std::move(s)) {}
  ~State() {
    // No close_notify and no unbind, as for a process that ends.
    if (ssl) SSL_free(ssl);
  }

  std::expected<void, Error> start_tls(const std::string& host);

  // On the caller's thread: registers the operation, writes the request and waits for the
  // reply, driving the connection whenever no other thread does.
  std::expected<Reply, Error> submit(Expect expect, std::int32_t id, std::span<const std::uint8_t> request,
                                     const Connection::EntrySink* sink = nullptr);
  // Writes `bytes` whole once the write turn is free.
  std::expected<void, Error> send(std::span<const std::uint8_t> bytes);
  // With `lock` on session_mutex and the turn free: takes it, writes, gives it up and unlocks.
  std::expected<void, Error> write_in_turn(std::unique_lock<std::mutex>& lock, std::span<const std::uint8_t> bytes);
  // With the write turn held and `lock` on session_mutex: encrypts `bytes` piece by piece
  // and writes each piece, and whatever else the session made, with the lock released.
  std::expected<void, Error> write_out(std::unique_lock<std::mutex>& lock, std::span<const std::uint8_t> bytes);
  std::expected<void, Error> write_socket(std::span<const std::uint8_t> bytes);
  // The driver's part: reads and dispatches until `own` has its reply or the connection ends.
  void drive(Operation& own);
  std::expected<void, Error> receive();
  void set_bulk(bool on);
  void take_received(std::span<const std::uint8_t> got);
  void keep_rest();
  std::expected<void, Error> decrypt();
  std::expected<void, Error> dispatch(proto::Message m, const Operation& own);
  void complete(std::size_t index, std::expected<Reply, Error> reply, const Operation& own);
  void end(const Error& e);
  void report(const Error& e);
  void abandon(Operation& op, bool drove) noexcept;

  Error closed_error() const { return Error::failure(Error::Kind::closed, "connection lost: " + end_reason); }
  // A failed TLS call from SSL_get_error's verdict and the first queued OpenSSL error.
  Error tls_error(int ssl_error, unsigned long code) const;

  static int bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written);
  static int bio_read(BIO* bio, char* out, std::size_t size, std::size_t* read);
  static long bio_ctrl(BIO* bio, int cmd, long num, void* ptr);
  static int bio_create(BIO* bio);
  static const BIO_METHOD* bio_method();

  Settings settings;
  Fd fd;
  SSL* ssl = nullptr;

  // Guards the TLS session with the bytes it takes and makes, and the write turn; held
  // only between socket calls, never across one, so that a thread blocked writing never
  // keeps the driver from decrypting what it has read.
  std::mutex session_mutex;
  std::condition_variable turn_free;
  // A thread holds the write turn: it alone writes to the socket, so requests leave whole
  // and TLS records in the order the session made them.
  bool writing = false;
  std::span<const std::uint8_t> cipher_in;  // received bytes the session has not taken
  // Where cipher_in lies once the driver's buffer is read into again: a record without
  // application data may end a read with more bytes behind it.
  std::vector<std::uint8_t> cipher_kept;
  bool cipher_in_kept = false;
  std::vector<std::uint8_t> cipher_out;  // what the session made that is not yet written
  bool bio_full = false;                 // cipher_out could not grow
  std::vector<std::uint8_t> out_buf;     // the write turn's: what it is writing

  // Guards what follows; held only between socket calls, never across one.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Operation*> pending;
  bool driving = false;  // a thread is inside drive()
  bool ended = false;
  bool reported = false;   // the end has been reported; set after `ended`
  std::string end_reason;  // set with `ended`

  // The driver's own, used by one thread at a time (the one that set `driving`).
  proto::MessageReader reader;
  std::vector<std::uint8_t> in_buf = std::vector<std::uint8_t>(std::size_t{64} * 1024);
  std::vector<std::uint8_t> plain_buf;  // TLS only: one record's plaintext
  // While a search streams many entries, a read returns only once a batch of bytes is in
  // or a short wait is over: a server that sends entry by entry otherwise wakes the
  // reader for each one, which slows both sides down. A wait that brings nothing ends it.
  bool bulk = false;
  bool bulk_waited_out = false;

  std::atomic<std::int32_t> next_id{1};
};

namespace {

Error moved_from() { return Error::failure(Error::Kind::closed, "connection lost: the handle was moved from"); }

}  // namespace

// The TLS session's only BIO, used with session_mutex held: what the session writes is
// kept for the write turn, and reads take the bytes that the driver received outside the
// lock, so that no TLS call ever waits on the socket.
int Connection::State::bio_write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto* state = static_cast<State*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  try {
    state->cipher_out.insert(state->cipher_out.end(), bytes, bytes + size);
  } catch (const std::bad_alloc&) {
    // Nothing may be thrown through OpenSSL: the session sees a failed write instead.
    state->bio_full = true;
    return 0;
  }
  *written = size;
  return 1;
}

int Connection::State::bio_read(BIO* bio, char* out, std::size_t size, std::size_t* read) {
  auto* state = static_cast<State*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (state->cipher_in.empty()) {
    BIO_set_retry_read(bio);
    return 0;
  }
  const std::size_t n = std::min(size, state->cipher_in.size());
  std::memcpy(out, state->cipher_in.data(), n);
  state->cipher_in = state->cipher_in.subspan(n);
  *read = n;
  return 1;
}

long Connection::State::bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int Connection::State::bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* Connection::State::bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ldapv3 connection");
    if (m) {
      BIO_meth_set_write_ex(m, bio_write);
      BIO_meth_set_read_ex(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
    }
    return m;
  }();
  return method;
}

Error Connection::State::tls_error(int ssl_error, unsigned long code) const {
  switch (ssl_error) {
    case SSL_ERROR_ZERO_RETURN:
      return closed_by_server();
    case SSL_ERROR_SYSCALL:
      // Our BIO fails only when it cannot keep what the session wrote; the socket's own
      // failures are seen where it is read or written.
      if (bio_full) return tls_failure("TLS error: no memory for the session's output");
      return closed_by_server();
    default:
      return tls_failure("TLS error: " + ssl_reason(code));
  }
}

std::expected<void, Error> Connection::State::start_tls(const std::string& host) {
  auto failed = [](std::string why) { return std::unexpected(tls_failure("TLS handshake failed: " + why)); };
  if (!settings.tls) return failed("no TLS connector given");
  ERR_clear_error();
  ssl = SSL_new(settings.tls.get());
  BIO* bio = ssl ? BIO_new(bio_method()) : nullptr;
  if (!bio) return failed("cannot create a TLS session");
  BIO_set_data(bio, this);
  SSL_set_bio(ssl, bio, bio);
  // The context's options stay as dirlink built them; only the peer's name is per connection.
  asio::error_code not_ip;
  asio::ip::make_address(host, not_ip);
  bool named = true;
  if (!not_ip) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    named = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!named) return failed(fmt::format("cannot use '{}' as the server name", host));
  plain_buf.resize(SSL3_RT_MAX_PLAIN_LENGTH);
  // Nobody else knows of the connection yet: the handshake takes no lock and writes what
  // the session makes at once.
  auto flush = [&]() -> std::expected<void, Error> {
    auto written = write_socket(cipher_out);
    cipher_out.clear();
    return written;
  };
  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(ssl);
    // SSL_get_error reads the error queue: ask it before taking the first error off.
    const int error = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
    const unsigned long code = r == 1 ? 0 : ERR_get_error();
    // The client's flight, or the alert that tells the server why the handshake failed.
    if (auto written = flush(); !written && error != SSL_ERROR_SSL) return failed(written.error().message());
    if (r == 1) break;
    if (error == SSL_ERROR_WANT_READ) {
      keep_rest();
      const ssize_t n = ::recv(fd.get(), in_buf.data(), in_buf.size(), 0);
      if (n > 0) {
        take_received(std::span<const std::uint8_t>(in_buf.data(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return failed((n == 0 ? closed_by_server() : socket_error(errno)).message());
    }
    if (error != SSL_ERROR_SSL) return failed(tls_error(error, code).message());
    std::string why = ssl_reason(code);
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) why += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    return failed(why);
  }
  // What came with the server's last flight is the start of the stream.
  auto decrypted = decrypt();
  if (auto written = flush(); decrypted && !written) return std::unexpected(written.error());
  return decrypted;
}

std::expected<Reply, Error> Connection::State::submit(Expect expect, std::int32_t id,
                                                      std::span<const std::uint8_t> request,
                                                      const Connection::EntrySink* sink) {
  Operation op(expect, id, sink);
  {
    std::unique_lock lock(mutex);
    if (ended) {
      // Not before the end is reported: the report must come ahead of anything the
      // caller says about its failed operation. The reporter itself cannot wait for that.
      if (reporting != this) changed.wait(lock, [&] { return reported; });
      return std::unexpected(closed_error());
    }
    // Registered before the request leaves, so its response always finds it.
    pending.push_back(&op);
  }
  bool drove = false;
  try {
    if (auto sent = send(request); !sent) end(sent.error());
    std::unique_lock lock(mutex);
    while (!op.reply) {
      if (!driving && !ended) {
        driving = drove = true;
        lock.unlock();
        drive(op);
        lock.lock();
        driving = drove = false;
        // The operations left are waiting for a driver: one of them takes over.
        if (!pending.empty()) changed.notify_all();
        continue;
      }
      // Another thread drives, or the end is being reported and the operations failed.
      changed.wait(lock);
    }
  } catch (...) {
    abandon(op, drove);
    throw;
  }
  return std::move(*op.reply);
}

void Connection::State::abandon(Operation& op, bool drove) noexcept {
  // The operation's caller is leaving, perhaps half-way through a message: the stream
  // cannot be followed any further, so the connection ends for every operation.
  std::string why = "an operation was abandoned";
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      why += fmt::format(": {}", e.what());
    } catch (...) {
    }
    end(Error::failure(Error::Kind::closed, why));
  } catch (...) {
    // Not even the end could be made as usual: fail the rest without a report.
    std::lock_guard lock(mutex);
    ended = reported = true;
    for (Operation* other : pending) other->reply.emplace(std::unexpected(Error::failure(Error::Kind::closed, why)));
    pending.clear();
  }
  {
    std::lock_guard lock(mutex);
    // Another thread may have ended the connection and not yet failed the pending ones.
    std::erase(pending, &op);
    if (drove) driving = false;
  }
  changed.notify_all();
}

std::expected<void, Error> Connection::State::send(std::span<const std::uint8_t> bytes) {
  std::unique_lock lock(session_mutex);
  turn_free.wait(lock, [&] { return !writing; });
  return write_in_turn(lock, bytes);
}

std::expected<void, Error> Connection::State::write_in_turn(std::unique_lock<std::mutex>& lock,
                                                            std::span<const std::uint8_t> bytes) {
  writing = true;
  // Given up however the writing ends, or the next writer would wait for ever.
  struct GiveUp {
    State& state;
    std::unique_lock<std::mutex>& lock;
    ~GiveUp() {
      if (!lock.owns_lock()) lock.lock();
      state.writing = false;
      lock.unlock();
      state.turn_free.notify_one();
    }
  } give_up{*this, lock};
  return write_out(lock, bytes);
}

std::expected<void, Error> Connection::State::write_out(std::unique_lock<std::mutex>& lock,
                                                         std::span<const std::uint8_t> bytes) {
  // Encrypted piece by piece, so that a large request holds the session only briefly at
  // a time and its ciphertext is never kept whole.
  constexpr std::size_t piece = std::size_t{256} * 1024;
  for (;;) {
    std::span<const std::uint8_t> out;
    if (ssl) {
      while (!bytes.empty() && cipher_out.size() < piece) {
        clear_tls_errors();
        std::size_t taken = 0;
        const int r = SSL_write_ex(ssl, bytes.data(), std::min(bytes.size(), piece), &taken);
        if (r != 1) {
          const int error = SSL_get_error(ssl, r);
          cipher_out.clear();
          return std::unexpected(tls_error(error, ERR_get_error()));
        }
        bytes = bytes.subspan(taken);
      }
      // Also what the driver's reading made meanwhile, if anything.
      if (cipher_out.empty()) return {};
      out_buf.swap(cipher_out);
      cipher_out.clear();
      out = out_buf;
    } else {
      if (bytes.empty()) return {};
      out = std::exchange(bytes, {});
    }
    lock.unlock();
    auto written = write_socket(out);
    lock.lock();
    if (!written) {
      cipher_out.clear();
      return written;
    }
  }
}

std::expected<void, Error> Connection::State::write_socket(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(socket_error(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void Connection::State::drive(Operation& own) {
  std::vector<SearchEntry> batch;  // own's entries, handed to its sink outside the lock
  for (;;) {
    std::optional<Error> failure;
    bool done = false;
    bool want_bulk = false;
    {
      std::lock_guard lock(mutex);
      while (!own.reply && !ended) {
        auto m = reader.next();
        if (!m) {
          failure = std::move(m.error());
          break;
        }
        if (!*m) break;
        if (auto r = dispatch(std::move(**m), own); !r) {
          failure = std::move(r.error());
          break;
        }
      }
      done = !failure && (own.reply || ended);
      if (!done && own.sink) batch.swap(own.collected.entries);
      if (bulk_waited_out) {
        own.bulk_from = own.entries_seen + bulk_after_entries;
        bulk_waited_out = false;
      }
      want_bulk = !done && own.expect == Expect::search && own.entries_seen >= own.bulk_from;
    }
    if (done) {
      if (bulk) set_bulk(false);
      return;
    }
    for (auto& entry : batch) (*own.sink)(std::move(entry));
    batch.clear();
    if (!failure) {
      if (want_bulk != bulk) set_bulk(want_bulk);
      if (auto r = receive(); !r) failure = std::move(r.error());
    }
    if (failure) return end(*failure);
  }
}

void Connection::State::set_bulk(bool on) {
  // Either option failing only costs speed.
  const int low_water = on ? 64 * 1024 : 1;
  const timeval wait{0, on ? 1000 : 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVLOWAT, &low_water, sizeof low_water);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  bulk = on;
}

std::expected<void, Error> Connection::State::receive() {
  for (;;) {
    const ssize_t n = ::recv(fd.get(), in_buf.data(), in_buf.size(), 0);
    if (n == 0) return std::unexpected(closed_by_server());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only a bulk read waits with a time-out: nothing came meanwhile.
      if (bulk && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        bulk_waited_out = true;
        return {};
      }
      return std::unexpected(socket_error(errno));
    }
    const std::span<const std::uint8_t> got(in_buf.data(), static_cast<std::size_t>(n));
    if (!ssl) {
      reader.feed(got);
      return {};
    }
    std::unique_lock lock(session_mutex);
    take_received(got);
    auto decrypted = decrypt();
    // Reading may make the session answer (a key update, an alert). A thread that holds
    // the write turn writes it before it gives the turn up; otherwise the driver does.
    if (cipher_out.empty() || writing) return decrypted;
    auto written = write_in_turn(lock, {});
    if (!decrypted) return decrypted;
    return written;
  }
}

void Connection::State::take_received(std::span<const std::uint8_t> got) {
  if (cipher_in.empty()) {
    cipher_in = got;
    cipher_in_kept = false;
    return;
  }
  // What is left from before lies in cipher_kept: the new bytes go behind it.
  cipher_kept.erase(cipher_kept.begin(), cipher_kept.end() - static_cast<std::ptrdiff_t>(cipher_in.size()));
  cipher_kept.insert(cipher_kept.end(), got.begin(), got.end());
  cipher_in = cipher_kept;
}

std::expected<void, Error> Connection::State::decrypt() {
  // Until every received byte is taken and no plaintext is left: a session that has read
  // all it was given holds at most part of a record, which needs more bytes.
  while (!cipher_in.empty() || SSL_pending(ssl) > 0) {
    clear_tls_errors();
    const std::size_t before = cipher_in.size();
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl, plain_buf.data(), plain_buf.size(), &n);
    if (r == 1) {
      reader.feed(std::span<const std::uint8_t>(plain_buf.data(), n));
      continue;
    }
    const int error = SSL_get_error(ssl, r);
    if (error != SSL_ERROR_WANT_READ) return std::unexpected(tls_error(error, ERR_get_error()));
    // Without SSL_MODE_AUTO_RETRY a record without application data (a session ticket,
    // say) ends the read even though more bytes may be waiting behind it.
    if (cipher_in.empty() || cipher_in.size() == before) break;
  }
  keep_rest();
  return {};
}

void Connection::State::keep_rest() {
  // The driver reads into its buffer again outside the lock: what is left goes apart.
  if (cipher_in.empty() || cipher_in_kept) return;
  cipher_kept.assign(cipher_in.begin(), cipher_in.end());
  cipher_in = cipher_kept;
  cipher_in_kept = true;
}

std::expected<void, Error> Connection::State::dispatch(proto::Message m, const Operation& own) {
  if (m.message_id == 0) {
    const auto* notice = std::get_if<ExtendedResponse>(&m.op);
    if (notice && notice->name == proto::notice_of_disconnection_oid) {
      return std::unexpected(Error::failure(Error::Kind::closed,
                                            fmt::format("notice of disconnection from the server: rc={}, text: \"{}\"",
                                                        notice->result.rc, notice->result.text)));
    }
  }
  // Every request blocks its caller until its final response and none is ever abandoned,
  // so a response for an ID nobody waits for means the stream is out of step with us.
  const auto it = std::find_if(pending.begin(), pending.end(), [&](const Operation* op) { return op->id == m.message_id; });
  if (it == pending.end()) {
    return std::unexpected(protocol_failure(fmt::format("{} with message ID {}, which no request is waiting for",
                                                        std::visit(OpName{}, m.op), m.message_id)));
  }
  const auto index = static_cast<std::size_t>(it - pending.begin());
  Operation& op = **it;
  auto mismatch = [&] {
    return std::unexpected(protocol_failure(fmt::format("{} with message ID {} answers a {} request",
                                                        std::visit(OpName{}, m.op), m.message_id,
                                                        expect_name(op.expect))));
  };
  if (std::holds_alternative<proto::IntermediateResponse>(m.op)) return {};
  switch (op.expect) {
    case Expect::bind:
      if (auto* r = std::get_if<proto::BindResponse>(&m.op)) {
        complete(index, Reply(std::move(r->result)), own);
        return {};
      }
      return mismatch();
    case Expect::extended:
      if (auto* r = std::get_if<ExtendedResponse>(&m.op)) {
        complete(index, Reply(std::move(*r)), own);
        return {};
      }
      return mismatch();
    case Expect::search:
      if (auto* r = std::get_if<proto::SearchResultEntry>(&m.op)) {
        op.collected.entries.push_back(std::move(r->entry));
        ++op.entries_seen;
        return {};
      }
      if (auto* r = std::get_if<proto::SearchResultReference>(&m.op)) {
        for (auto& url : r->urls) op.collected.refs.push_back(std::move(url));
        return {};
      }
      if (auto* r = std::get_if<proto::SearchResultDone>(&m.op)) {
        op.collected.result = std::move(r->result);
        complete(index, Reply(std::move(op.collected)), own);
        return {};
      }
      return mismatch();
  }
  return mismatch();
}

void Connection::State::complete(std::size_t index, std::expected<Reply, Error> reply, const Operation& own) {
  // Caller holds `mutex`. Once the reply is set, its thread may return and free the operation.
  Operation* op = pending[index];
  pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
  op->reply.emplace(std::move(reply));
  if (op != &own) changed.notify_all();
}

void Connection::State::end(const Error& e) {
  {
    std::lock_guard lock(mutex);
    if (ended) return;
    ended = true;
    end_reason = fmt::format("{}", e);
  }
  // Wakes a driver blocked reading; the socket itself is closed with the handle.
  ::shutdown(fd.get(), SHUT_RDWR);
  report(e);
  {
    std::lock_guard lock(mutex);
    reported = true;
    for (Operation* op : pending) op->reply.emplace(std::unexpected(closed_error()));
    pending.clear();
  }
  changed.notify_all();
}

void Connection::State::report(const Error& e) {
  if (!settings.on_driver_error) return;
  auto call = [&] {
    // An operation that the reporter starts on this connection fails at once.
    reporting = this;
    try {
      settings.on_driver_error(e);
    } catch (...) {
      // A failing reporter must not take the connection's user down with it.
    }
    reporting = nullptr;
  };
  // On a thread of its own, outside every span the caller has entered: the record belongs
  // to the connection, not to the operation that happened to meet the end.
  try {
    std::thread(call).join();
  } catch (const std::system_error&) {
    call();
  }
}

std::expected<Connection, Error> Connection::open(std::string_view url, Settings settings) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  auto state = std::make_unique<State>(std::move(settings));
  switch (parsed->scheme) {
    case LdapUrl::Scheme::ldap:
    case LdapUrl::Scheme::ldaps: {
      auto fd = connect_tcp(parsed->host, parsed->port);
      if (!fd) return std::unexpected(std::move(fd.error()));
      state->fd = std::move(*fd);
      if (parsed->scheme == LdapUrl::Scheme::ldaps) {
        if (auto tls = state->start_tls(parsed->host); !tls) return std::unexpected(std::move(tls.error()));
      }
      break;
    }
    case LdapUrl::Scheme::ldapi: {
      auto fd = connect_local(parsed->socket_path);
      if (!fd) return std::unexpected(std::move(fd.error()));
      state->fd = std::move(*fd);
      break;
    }
  }
  return Connection(std::move(state));
}

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

std::expected<LdapResult, Error> Connection::sasl_bind(std::string_view mechanism, const Bytes& credentials) {
  if (!state_) return std::unexpected(moved_from());
  const std::int32_t id = state_->next_id.fetch_add(1);
  auto reply = state_->submit(Expect::bind, id, proto::encode_sasl_bind(id, mechanism, credentials));
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto& result = std::get<LdapResult>(*reply);
  if (result.rc != 0) return std::unexpected(Error::result(std::move(result)));
  return std::move(result);
}

std::expected<ExtendedResponse, Error> Connection::extended(std::string_view oid, std::optional<Bytes> value) {
  if (!state_) return std::unexpected(moved_from());
  const std::int32_t id = state_->next_id.fetch_add(1);
  auto reply = state_->submit(Expect::extended, id, proto::encode_extended(id, oid, value));
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto& response = std::get<ExtendedResponse>(*reply);
  if (response.result.rc != 0) return std::unexpected(Error::result(std::move(response.result)));
  return std::move(response);
}

std::expected<SearchResult, Error> Connection::search(std::string_view base, Scope scope, std::string_view filter,
                                                      const std::vector<std::string>& attrs) {
  return search(base, scope, filter, attrs, EntrySink());
}

std::expected<SearchResult, Error> Connection::search(std::string_view base, Scope scope, std::string_view filter,
                                                      const std::vector<std::string>& attrs,
                                                      const EntrySink& on_entry) {
  if (!state_) return std::unexpected(moved_from());
  // The ID is taken only once the request has encoded, so a bad filter leaves no gap in
  // the message IDs; another thread that took it meanwhile costs one more encoding.
  const proto::SearchRequest search{std::string(base), scope, std::string(filter), attrs};
  std::int32_t id = state_->next_id.load();
  std::expected<Bytes, Error> request;
  do {
    request = proto::encode_search(id, search);
    if (!request) return std::unexpected(std::move(request.error()));
  } while (!state_->next_id.compare_exchange_strong(id, id + 1));
  auto reply = state_->submit(Expect::search, id, *request, on_entry ? &on_entry : nullptr);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto& result = std::get<SearchResult>(*reply);
  // No partial results: a failed search hands back its result alone.
  if (result.result.rc != 0) return std::unexpected(Error::result(std::move(result.result)));
  if (on_entry) {
    // Those that came with the done message, or while another thread drove.
    for (auto& entry : result.entries) on_entry(std::move(entry));
    result.entries.clear();
  }
  return std::move(result);
}

}  // namespace ldapv3
