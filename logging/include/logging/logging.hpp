// Structured logging: levels, targets, events, spans and the shared standard-output writer.
//
// Events:   LOG_DEBUG("ostrel", "Found device {}", dn);
// Spans:    LOG_SPAN(span, logging::Level::info, "velmora", "load_ssh_keys",
//                    [&](logging::Fields& f) { f.field("key_owner_dn", dn).field("ssh_keys", keys); });
//
// A disabled site costs one branch: its arguments are neither evaluated nor formatted,
// and a disabled span never calls its field writer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "logging/debug.hpp"

namespace logging {

// From most to least verbose.
enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

// One logging site (one macro expansion, static storage duration). Caches the installed
// filter's verdict for its level and target, so that the filter is consulted once per
// site and installation.
class Site {
 public:
  constexpr Site(Level level, std::string_view target) : level_(level), target_(target) {}
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  Level level() const { return level_; }
  std::string_view target() const { return target_; }

  // True when the installed filter lets records of this site through; false while no
  // subscriber is installed.
  bool enabled() const {
    const std::uint8_t s = state_.load(std::memory_order_relaxed);
    if (s != unknown) return s == on;
    return refresh();
  }

 private:
  friend struct SiteRegistry;
  static constexpr std::uint8_t unknown = 0, off = 1, on = 2;

  bool refresh() const;

  Level level_;
  std::string_view target_;
  mutable std::atomic<std::uint8_t> state_{unknown};
  // Chains the sites whose verdict has been cached, so a new filter can reset them.
  mutable const Site* next_ = nullptr;
  mutable bool registered_ = false;
};

class Fields;

// Writes one event line for an enabled site with the current thread's spans.
void emit(const Site& site, std::string_view message);
// The same with further fields after the message.
void emit(const Site& site, std::string_view message, const Fields& fields);

// Writes one event whose target is known only at run time (records forwarded from other
// layers, the program's final report), when the filter lets it through.
void emit_forwarded(Level level, std::string_view target, std::string_view message);

// Named fields, each written as name=debug-form, separated by one blank.
class Fields {
 public:
  Fields();

  template <class T>
  Fields& field(std::string_view name, const T& value) {
    begin_field(name);
    DebugOut out(text_, false);
    debug_form(out, value);
    return *this;
  }
  const std::string& text() const { return text_; }

 private:
  void begin_field(std::string_view name);
  std::string text_;  // styled names and "=", values, blank-separated
  bool styling_;
};

// A named context entered for its lifetime on the current thread. Neither copyable nor
// movable; a span whose site is disabled records nothing and shows nowhere.
class Span {
 public:
  Span(const Site& site, std::string_view name) {
    if (site.enabled()) enter(name, Fields());
  }
  template <class WriteFields>
  Span(const Site& site, std::string_view name, WriteFields&& write_fields) {
    if (site.enabled()) {
      Fields f;
      write_fields(f);
      enter(name, f);
    }
  }
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  void enter(std::string_view name, const Fields& fields);
  bool entered_ = false;
};

// Subscriber configuration, fixed for the whole run once installed.
struct Config {
  std::string filter;   // the directives, e.g. "info,dirlink=debug"
  bool styling = true;  // ANSI styling of the line format
};

// Where lines go; the default is print_log_line.
using Sink = std::function<void(std::string_view line)>;

// Installs the process-wide subscriber. Invalid directives are reported on standard error
// as "ignoring `{}`: {}". Returns false, changing nothing, when one is already installed.
bool install(const Config& config);
bool install(const Config& config, Sink sink);

// The filter from LDAPSSH_LOG; styling off only when NO_COLOR holds a non-empty UTF-8 text.
Config config_from_environment();

// For tests: replaces any installed subscriber (no "already installed" check).
void reinstall_for_testing(const Config& config, Sink sink);

// The one writer of standard output: each call writes the whole text with one write(2)
// (more only after a partial write) under one lock, so lines of different threads never
// mix. Generated text that cannot be written is the internal failure
// "failed printing to stdout: {}" (status 101), reported at `where`.
void print(std::string_view text, std::source_location where = std::source_location::current());

// Writes a log line like print; on failure a one-line notice and an empty line go to
// standard error and the run goes on.
void print_log_line(std::string_view line);

// Writes the internal-failure report (thread name, source location, message) on standard
// error without ending the process: for tasks whose failure ends only themselves.
void report_internal_failure(std::string_view message,
                             std::source_location where = std::source_location::current());

// Internal failure: the report above, then the process ends with status 101.
[[noreturn]] void internal_failure(std::string_view message,
                                   std::source_location where = std::source_location::current());

}  // namespace logging

#define LOGGING_CONCAT_INNER(a, b) a##b
#define LOGGING_CONCAT(a, b) LOGGING_CONCAT_INNER(a, b)

#define LOG_EVENT(level, target, ...)                                                       \
  do {                                                                                      \
    static const ::logging::Site logging_site_{level, target};                             \
    if (logging_site_.enabled()) ::logging::emit(logging_site_, ::fmt::format(__VA_ARGS__)); \
  } while (0)

#define LOG_TRACE(target, ...) LOG_EVENT(::logging::Level::trace, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) LOG_EVENT(::logging::Level::debug, target, __VA_ARGS__)
#define LOG_INFO(target, ...) LOG_EVENT(::logging::Level::info, target, __VA_ARGS__)
#define LOG_WARN(target, ...) LOG_EVENT(::logging::Level::warn, target, __VA_ARGS__)
#define LOG_ERROR(target, ...) LOG_EVENT(::logging::Level::error, target, __VA_ARGS__)

// LOG_SPAN(var, level, target, name [, fields-writer]) declares the span guard `var`.
#define LOG_SPAN(var, level, target, ...)                                   \
  static const ::logging::Site LOGGING_CONCAT(var, _site_){level, target}; \
  ::logging::Span var { LOGGING_CONCAT(var, _site_), __VA_ARGS__ }
