// The process-wide subscriber: filter verdicts per site, spans, events, and the writer
// that log lines and generated text share on standard output.
#include "logging/logging.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "filter.hpp"
#include "line_format.hpp"
#include "utf8.hpp"

namespace logging {
namespace {

struct Subscriber {
  detail::Filter filter;
  bool styling;
  Sink sink;
};

// Read on every record without a lock; replaced only by tests, so replaced subscribers
// are kept alive for records still being written with them.
std::atomic<const Subscriber*> current{nullptr};

thread_local std::vector<std::string> span_stack;

std::mutex stdout_mutex;

std::string error_text(int err) {
  char buf[256];
  // The GNU variant returns the text, which may or may not live in buf.
  return strerror_r(err, buf, sizeof buf);
}

// Writes all of text to fd; returns 0 or the errno of the failed write.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

// Sites whose verdict is cached, and the subscribers ever installed.
struct SiteRegistry {
  std::mutex mutex;
  const Site* sites = nullptr;
  std::vector<std::unique_ptr<Subscriber>> subscribers;

  // Never destroyed: records logged from static destructors still find it.
  static SiteRegistry& get() {
    static SiteRegistry& registry = *new SiteRegistry;
    return registry;
  }

  // Caller holds the mutex.
  void replace(std::unique_ptr<Subscriber> s) {
    current.store(s.get(), std::memory_order_release);
    subscribers.push_back(std::move(s));
    for (const Site* site = sites; site; site = site->next_) {
      site->state_.store(Site::unknown, std::memory_order_relaxed);
    }
  }
};

bool Site::refresh() const {
  auto& registry = SiteRegistry::get();
  std::lock_guard lock(registry.mutex);
  const Subscriber* s = current.load(std::memory_order_acquire);
  // No verdict is cached before installation, so the first filter still applies.
  if (!s) return false;
  const bool verdict = s->filter.enabled(level_, target_);
  if (!registered_) {
    registered_ = true;
    next_ = registry.sites;
    registry.sites = this;
  }
  state_.store(verdict ? on : off, std::memory_order_relaxed);
  return verdict;
}

namespace {

void write_event(const Subscriber& s, Level level, std::string_view target,
                 std::string_view message, std::string_view fields) {
  s.sink(detail::format_line(s.styling, std::chrono::system_clock::now(), level, span_stack,
                             target, message, fields));
}

std::unique_ptr<Subscriber> make_subscriber(const Config& config, Sink sink) {
  std::vector<std::string> notices;
  auto filter = detail::Filter::parse(config.filter, notices);
  for (const auto& notice : notices) write_all(STDERR_FILENO, notice + "\n");
  return std::make_unique<Subscriber>(
      Subscriber{std::move(filter), config.styling, std::move(sink)});
}

}  // namespace

void emit(const Site& site, std::string_view message) {
  if (const Subscriber* s = current.load(std::memory_order_acquire)) {
    write_event(*s, site.level(), site.target(), message, {});
  }
}

void emit(const Site& site, std::string_view message, const Fields& fields) {
  if (const Subscriber* s = current.load(std::memory_order_acquire)) {
    write_event(*s, site.level(), site.target(), message, fields.text());
  }
}

void emit_forwarded(Level level, std::string_view target, std::string_view message) {
  const Subscriber* s = current.load(std::memory_order_acquire);
  if (!s) return;
  if (static_cast<std::uint8_t>(level) < static_cast<std::uint8_t>(s->filter.max_level())) return;
  if (!s->filter.enabled(level, target)) return;
  write_event(*s, level, target, message, {});
}

Fields::Fields() {
  const Subscriber* s = current.load(std::memory_order_acquire);
  styling_ = s && s->styling;
}

void Fields::begin_field(std::string_view name) {
  if (!text_.empty()) text_.push_back(' ');
  detail::append_field_name(text_, styling_, name);
}

void Span::enter(std::string_view name, const Fields& fields) {
  const Subscriber* s = current.load(std::memory_order_acquire);
  span_stack.push_back(detail::format_span(s && s->styling, name, fields.text()));
  entered_ = true;
}

Span::~Span() {
  if (entered_) span_stack.pop_back();
}

bool install(const Config& config) { return install(config, print_log_line); }

bool install(const Config& config, Sink sink) {
  auto& registry = SiteRegistry::get();
  std::lock_guard lock(registry.mutex);
  if (current.load(std::memory_order_acquire)) return false;
  registry.replace(make_subscriber(config, std::move(sink)));
  return true;
}

void reinstall_for_testing(const Config& config, Sink sink) {
  auto& registry = SiteRegistry::get();
  std::lock_guard lock(registry.mutex);
  registry.replace(make_subscriber(config, std::move(sink)));
}

Config config_from_environment() {
  Config config;
  if (const char* filter = std::getenv("LDAPSSH_LOG");
      filter && detail::is_valid_utf8(filter)) {
    config.filter = filter;
  }
  const char* no_color = std::getenv("NO_COLOR");
  config.styling = !(no_color && *no_color && detail::is_valid_utf8(no_color));
  return config;
}

void print(std::string_view text, std::source_location where) {
  int err;
  {
    std::lock_guard lock(stdout_mutex);
    err = write_all(STDOUT_FILENO, text);
  }
  if (err != 0) internal_failure(fmt::format("failed printing to stdout: {}", error_text(err)), where);
}

void print_log_line(std::string_view line) {
  std::lock_guard lock(stdout_mutex);
  if (const int err = write_all(STDOUT_FILENO, line); err != 0) {
    write_all(STDERR_FILENO,
              fmt::format("could not write a log line to standard output: {}\n\n", error_text(err)));
  }
}

void report_internal_failure(std::string_view message, std::source_location where) {
  // Worker threads carry the process name too, so only the main thread gets a name.
  const bool main_thread = ::syscall(SYS_gettid) == ::getpid();
  write_all(STDERR_FILENO, fmt::format("thread '{}' failed at {}:{}:{}:\n{}\n",
                                       main_thread ? "main" : "<unnamed>", where.file_name(),
                                       where.line(), where.column(), message));
}

void internal_failure(std::string_view message, std::source_location where) {
  report_internal_failure(message, where);
  std::fflush(nullptr);
  // No static destructors: other threads may still be running.
  std::_Exit(101);
}

}  // namespace logging
