// The connection driver: opens the transport (TCP, TLS, local socket), then runs the
// connection's own event loop on one runtime worker, which writes queued requests and
// routes responses by message ID.
#include "ldapv3/connection.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>
#include <linux/futex.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ldapv3/filter.hpp"
#include "ldapv3/protocol.hpp"
#include "ldapv3/runtime.hpp"
#include "ldapv3/url.hpp"

namespace ldapv3 {

namespace {

using Handler = std::function<void(const asio::error_code&, std::size_t)>;

// The byte stream under the driver, whichever scheme opened it. Only called on the driver.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void read_some(asio::mutable_buffer buf, Handler h) = 0;
  virtual void write(asio::const_buffer buf, Handler h) = 0;
  // Drops the connection; no TLS close_notify and no unbind, as for a process that ends.
  virtual void close() = 0;
};

template <class Stream>
class StreamTransport final : public Transport {
 public:
  template <class... Args>
  explicit StreamTransport(Args&&... args) : stream_(std::forward<Args>(args)...) {}
  Stream& stream() { return stream_; }
  void read_some(asio::mutable_buffer buf, Handler h) override { stream_.async_read_some(buf, std::move(h)); }
  void write(asio::const_buffer buf, Handler h) override { asio::async_write(stream_, buf, std::move(h)); }
  void close() override {
    asio::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

 private:
  Stream stream_;
};

using TcpStream = asio::ip::tcp::socket;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;
using LocalStream = asio::local::stream_protocol::socket;

Error io_failure(std::string message) { return Error::failure(Error::Kind::io, std::move(message)); }
Error protocol_failure(std::string message) { return Error::failure(Error::Kind::protocol, std::move(message)); }

// OpenSSL's reason alone: asio's own text appends the library name, which says nothing.
std::string ssl_reason(const asio::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) return reason;
  }
  return ec.message();
}

// The driver's view of a failed read or write.
Error transport_error(const asio::error_code& ec) {
  // A peer that closes a TLS connection without close_notify has still just closed it.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return io_failure("connection closed by the server");
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    return Error::failure(Error::Kind::tls, "TLS error: " + ssl_reason(ec));
  }
  return io_failure("I/O error: " + ec.message());
}

std::string host_port(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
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

// A value handed from the driver to one blocked caller, who sleeps on a futex word of its
// own: no mutex and condition variable as in a promise, and none of the sched_yield calls
// std::atomic::wait spins through first, wasted while the answer is a round trip away.
// The setter keeps the object alive until set() has returned.
template <class T>
class Completion {
 public:
  void set(T value) {
    value_.emplace(std::move(value));
    ready_.store(1, std::memory_order_release);
    ::syscall(SYS_futex, &ready_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  T take() {
    while (ready_.load(std::memory_order_acquire) == 0) {
      // Returns at once if set() came first; a spurious or interrupted wake just loops.
      ::syscall(SYS_futex, &ready_, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
    return std::move(*value_);
  }

 private:
  // The kernel waits on the 32-bit word itself.
  static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && std::atomic<std::uint32_t>::is_always_lock_free);
  std::optional<T> value_;
  std::atomic<std::uint32_t> ready_{0};
};

struct Operation {
  explicit Operation(Expect e) : expect(e) {}
  Expect expect;
  SearchResult collected;  // search only, until its done message
  Completion<std::expected<Reply, Error>> reply;
};

}  // namespace

// Handlers capture `this` bare: they live in `ctx`, which the State owns and which only the
// runner runs, and the runner holds a reference to the State for as long as it runs.
struct Connection::State {
  explicit State(Settings s) : settings(std::move(s)) {}

  // Runs on the calling thread: blocks until the driver has completed `expect`.
  std::expected<Reply, Error> submit(Expect expect, std::int32_t id, Bytes request);
  // On the runtime's side, when the runner is dropped without ever having run.
  void runtime_stopped();

  // Everything below runs on the driver, the one thread inside ctx.run().
  void open_tcp(std::string host, std::uint16_t port, bool tls);
  void open_local(asio::local::stream_protocol::endpoint endpoint);
  void start_tls(TcpStream socket, const std::string& host);
  void opened();
  void open_failed(Error e);

  void start_operation(std::int32_t id, const std::shared_ptr<Operation>& op, Bytes request);
  void write_next();
  void read();
  void on_read(const asio::error_code& ec, std::size_t n);
  std::expected<void, Error> dispatch(proto::Message m);
  void complete(std::int32_t id, std::expected<Reply, Error> reply);
  void end(const Error& e);
  void release();

  Error closed_error() const { return Error::failure(Error::Kind::closed, "connection lost: " + end_reason); }

  // One thread runs it, so the driver needs no strand, and a caller's post costs one
  // uncontended lock and one wake-up of that thread rather than the pool's shared queue.
  // First member: the sockets below must go before it.
  asio::io_context ctx{1};
  // Keeps ctx.run() going after the driver has ended, until the last handle is gone.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  Settings settings;
  Completion<std::expected<void, Error>> open_result;

  // Driver only.
  std::unique_ptr<Transport> transport;
  proto::MessageReader reader;
  std::array<std::uint8_t, 16384> read_buf{};
  std::deque<Bytes> write_queue;  // front() is being written while `writing`
  bool writing = false;
  std::unordered_map<std::int32_t, std::shared_ptr<Operation>> pending;
  bool released = false;  // the last handle is gone: end without reporting

  // Written once on the driver before `ended` is set, read by callers after they see it.
  std::string end_reason;
  std::atomic<bool> ended{false};
  std::atomic<std::int32_t> next_id{1};
};

std::expected<Reply, Error> Connection::State::submit(Expect expect, std::int32_t id, Bytes request) {
  if (ended.load(std::memory_order_acquire)) return std::unexpected(closed_error());
  // Shared with the driver, which may still be inside reply.set() when this caller wakes.
  auto op = std::make_shared<Operation>(expect);
  asio::post(ctx, [this, id, op, request = std::move(request)]() mutable { start_operation(id, op, std::move(request)); });
  return op->reply.take();
}

void Connection::State::runtime_stopped() {
  // The driver never ran, so open() is the only one waiting.
  Error e = Error::failure(Error::Kind::closed, "connection lost: the runtime has stopped");
  end_reason = e.message();
  ended.store(true, std::memory_order_release);
  open_result.set(std::unexpected(std::move(e)));
}

void Connection::State::open_tcp(std::string host, std::uint16_t port, bool tls) {
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(ctx);
  // The resolver runs getaddrinfo on asio's own background thread, not on the caller's.
  resolver->async_resolve(
      host, std::to_string(port),
      [this, resolver, host, port, tls](const asio::error_code& ec, asio::ip::tcp::resolver::results_type results) {
        if (ec) return open_failed(io_failure(fmt::format("I/O error: cannot resolve '{}': {}", host, ec.message())));
        auto socket = std::make_shared<TcpStream>(ctx);
        asio::async_connect(*socket, results,
                            [this, socket, host, port, tls](const asio::error_code& ec, const asio::ip::tcp::endpoint&) {
                              if (ec) {
                                return open_failed(io_failure(fmt::format(
                                    "I/O error: cannot connect to '{}': {}", host_port(host, port), ec.message())));
                              }
                              // Requests are small and each waits for its answer: do not let Nagle hold them.
                              asio::error_code ignored;
                              socket->set_option(asio::ip::tcp::no_delay(true), ignored);
                              if (!tls) {
                                transport = std::make_unique<StreamTransport<TcpStream>>(std::move(*socket));
                                return opened();
                              }
                              start_tls(std::move(*socket), host);
                            });
      });
}

void Connection::State::start_tls(TcpStream socket, const std::string& host) {
  if (!settings.tls) return open_failed(Error::failure(Error::Kind::tls, "TLS handshake failed: no TLS connector given"));
  ERR_clear_error();
  SSL* ssl = SSL_new(settings.tls.get());
  if (!ssl) return open_failed(Error::failure(Error::Kind::tls, "TLS handshake failed: cannot create a TLS session"));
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
  if (!named) {
    SSL_free(ssl);
    return open_failed(
        Error::failure(Error::Kind::tls, fmt::format("TLS handshake failed: cannot use '{}' as the server name", host)));
  }
  auto owned = std::make_unique<StreamTransport<TlsStream>>(std::move(socket), ssl);  // takes `ssl`
  TlsStream& stream = owned->stream();
  transport = std::move(owned);
  stream.async_handshake(asio::ssl::stream_base::client, [this, &stream](const asio::error_code& ec) {
    if (!ec) return opened();
    std::string why;
    if (ec.category() == asio::error::get_ssl_category()) {
      why = ssl_reason(ec);
      const long verify = SSL_get_verify_result(stream.native_handle());
      if (verify != X509_V_OK) why += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    } else {
      why = transport_error(ec).message();
    }
    open_failed(Error::failure(Error::Kind::tls, "TLS handshake failed: " + why));
  });
}

void Connection::State::open_local(asio::local::stream_protocol::endpoint endpoint) {
  auto socket = std::make_shared<LocalStream>(ctx);
  socket->async_connect(endpoint, [this, socket, endpoint](const asio::error_code& ec) {
    if (ec) {
      return open_failed(io_failure(fmt::format("I/O error: cannot connect to '{}': {}", endpoint.path(), ec.message())));
    }
    transport = std::make_unique<StreamTransport<LocalStream>>(std::move(*socket));
    opened();
  });
}

void Connection::State::opened() {
  read();
  open_result.set({});
}

void Connection::State::open_failed(Error e) {
  if (transport) transport->close();
  end_reason = e.message();
  ended.store(true, std::memory_order_release);
  // No handle will ever exist to release it, so let the runner go now.
  work.reset();
  open_result.set(std::unexpected(std::move(e)));
}

void Connection::State::start_operation(std::int32_t id, const std::shared_ptr<Operation>& op, Bytes request) {
  if (ended.load(std::memory_order_relaxed)) {
    op->reply.set(std::unexpected(closed_error()));
    return;
  }
  // Registered before the request leaves, so its response always finds it.
  pending.emplace(id, op);
  write_queue.push_back(std::move(request));
  if (!writing) write_next();
}

void Connection::State::write_next() {
  if (write_queue.empty()) {
    writing = false;
    return;
  }
  writing = true;
  transport->write(asio::buffer(write_queue.front()), [this](const asio::error_code& ec, std::size_t) {
    if (ended.load(std::memory_order_relaxed)) return;
    if (ec) return end(transport_error(ec));
    write_queue.pop_front();
    write_next();
  });
}

void Connection::State::read() {
  transport->read_some(asio::buffer(read_buf), [this](const asio::error_code& ec, std::size_t n) { on_read(ec, n); });
}

void Connection::State::on_read(const asio::error_code& ec, std::size_t n) {
  if (ended.load(std::memory_order_relaxed)) return;
  if (ec) return end(transport_error(ec));
  reader.feed(std::span<const std::uint8_t>(read_buf.data(), n));
  for (;;) {
    auto m = reader.next();
    if (!m) return end(m.error());
    if (!*m) break;
    if (auto r = dispatch(std::move(**m)); !r) return end(r.error());
    if (ended.load(std::memory_order_relaxed)) return;
  }
  read();
}

std::expected<void, Error> Connection::State::dispatch(proto::Message m) {
  if (m.message_id == 0) {
    const auto* notice = std::get_if<ExtendedResponse>(&m.op);
    if (notice && notice->name == proto::notice_of_disconnection_oid) {
      end(Error::failure(Error::Kind::closed,
                         fmt::format("notice of disconnection from the server: rc={}, text: \"{}\"", notice->result.rc,
                                     notice->result.text)));
      return {};
    }
  }
  // Every request blocks its caller until its final response and none is ever abandoned,
  // so a response for an ID nobody waits for means the stream is out of step with us.
  auto it = pending.find(m.message_id);
  if (it == pending.end()) {
    return std::unexpected(protocol_failure(fmt::format("{} with message ID {}, which no request is waiting for",
                                                        std::visit(OpName{}, m.op), m.message_id)));
  }
  Operation& op = *it->second;
  auto mismatch = [&] {
    return std::unexpected(protocol_failure(fmt::format("{} with message ID {} answers a {} request",
                                                        std::visit(OpName{}, m.op), m.message_id,
                                                        expect_name(op.expect))));
  };
  if (std::holds_alternative<proto::IntermediateResponse>(m.op)) return {};
  switch (op.expect) {
    case Expect::bind:
      if (auto* r = std::get_if<proto::BindResponse>(&m.op)) {
        complete(m.message_id, Reply(std::move(r->result)));
        return {};
      }
      return mismatch();
    case Expect::extended:
      if (auto* r = std::get_if<ExtendedResponse>(&m.op)) {
        complete(m.message_id, Reply(std::move(*r)));
        return {};
      }
      return mismatch();
    case Expect::search:
      if (auto* r = std::get_if<proto::SearchResultEntry>(&m.op)) {
        op.collected.entries.push_back(std::move(r->entry));
        return {};
      }
      if (auto* r = std::get_if<proto::SearchResultReference>(&m.op)) {
        for (auto& url : r->urls) op.collected.refs.push_back(std::move(url));
        return {};
      }
      if (auto* r = std::get_if<proto::SearchResultDone>(&m.op)) {
        op.collected.result = std::move(r->result);
        complete(m.message_id, Reply(std::move(op.collected)));
        return {};
      }
      return mismatch();
  }
  return mismatch();
}

void Connection::State::complete(std::int32_t id, std::expected<Reply, Error> reply) {
  // The node keeps the operation alive until set() has returned.
  auto node = pending.extract(id);
  node.mapped()->reply.set(std::move(reply));
}

void Connection::State::end(const Error& e) {
  if (ended.load(std::memory_order_relaxed)) return;
  end_reason = fmt::format("{}", e);
  // The write queue stays: an aborted write may still refer to its front buffer.
  if (transport) transport->close();
  // Reported before `ended` is published: a caller that sees the end at once must not
  // return (and its process exit) ahead of the report.
  if (!released && settings.on_driver_error) {
    try {
      settings.on_driver_error(e);
    } catch (...) {
      // A failing reporter must not take the worker thread down with it.
    }
  }
  ended.store(true, std::memory_order_release);
  auto waiting = std::move(pending);
  pending.clear();
  for (auto& [id, op] : waiting) op->reply.set(std::unexpected(closed_error()));
}

void Connection::State::release() {
  asio::post(ctx, [this] {
    released = true;
    end(io_failure("connection closed by the client"));
    // The aborted reads and writes finish, then ctx.run() returns and frees the worker.
    work.reset();
  });
}

namespace {

// The connection's background task: runs its event loop on one worker of the runtime for
// the connection's whole life, so each operation wakes just that thread and, on the way
// back, the caller.
class Runner {
 public:
  explicit Runner(std::shared_ptr<Connection::State> state) : state_(std::move(state)) {}
  Runner(Runner&&) noexcept = default;
  Runner& operator=(Runner&&) = delete;
  // Dropped unrun: the runtime stopped before it got to us.
  ~Runner() {
    if (state_) state_->runtime_stopped();
  }
  void operator()() {
    auto state = std::move(state_);
    state->ctx.run();
  }

 private:
  std::shared_ptr<Connection::State> state_;
};

}  // namespace

std::expected<Connection, Error> Connection::open(std::string_view url, Settings settings) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  try {
    auto executor = runtime();
    auto state = std::make_shared<State>(std::move(settings));
    State* s = state.get();
    switch (parsed->scheme) {
      case LdapUrl::Scheme::ldap:
      case LdapUrl::Scheme::ldaps:
        asio::post(s->ctx, [s, host = parsed->host, port = parsed->port,
                            tls = parsed->scheme == LdapUrl::Scheme::ldaps]() mutable {
          s->open_tcp(std::move(host), port, tls);
        });
        break;
      case LdapUrl::Scheme::ldapi: {
        asio::local::stream_protocol::endpoint endpoint;
        try {
          endpoint = asio::local::stream_protocol::endpoint(parsed->socket_path);
        } catch (const std::exception& e) {
          return std::unexpected(
              io_failure(fmt::format("I/O error: cannot connect to '{}': {}", parsed->socket_path, e.what())));
        }
        asio::post(s->ctx, [s, endpoint] { s->open_local(endpoint); });
        break;
      }
    }
    asio::post(executor, Runner(state));
    if (auto opened = s->open_result.take(); !opened) return std::unexpected(std::move(opened.error()));
    return Connection(std::move(state));
  } catch (const std::exception& e) {
    return std::unexpected(io_failure(fmt::format("I/O error: {}", e.what())));
  }
}

Connection::Connection(std::shared_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (state_) state_->release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Connection::~Connection() {
  // Only posts the close: the driver may be in the middle of a handler on its worker.
  if (state_) state_->release();
}

namespace {

Error moved_from() { return Error::failure(Error::Kind::closed, "connection lost: the handle was moved from"); }

}  // namespace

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
  if (!state_) return std::unexpected(moved_from());
  // Checked before an ID is taken, so a bad filter leaves no gap in the message IDs.
  if (auto parsed = parse_filter(filter); !parsed) return std::unexpected(std::move(parsed.error()));
  const std::int32_t id = state_->next_id.fetch_add(1);
  auto request = proto::encode_search(id, {std::string(base), scope, std::string(filter), attrs});
  if (!request) return std::unexpected(std::move(request.error()));
  auto reply = state_->submit(Expect::search, id, std::move(*request));
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto& result = std::get<SearchResult>(*reply);
  // No partial results: a failed search hands back its result alone.
  if (result.result.rc != 0) return std::unexpected(Error::result(std::move(result.result)));
  return std::move(result);
}

}  // namespace ldapv3
