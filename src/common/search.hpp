// The search-and-convert pattern shared by the programs: one search, then per entry the
// parsed DN and the listed attributes converted to their types, handed to a handler.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "dirlink/operation_error.hpp"
#include "dirlink/search.hpp"
#include "dirmodel/conversion.hpp"
#include "dirmodel/dn.hpp"
#include "dirmodel/parse_failure.hpp"
#include "ldapv3/connection.hpp"
#include "ldapv3/search_entry.hpp"

#include <sys/mman.h>

namespace common {

// One requested attribute: its name as the schema spells it and its target type.
template <class T>
struct Attr {
  std::string_view name;
};

template <class T>
constexpr Attr<T> attr(std::string_view name) {
  return Attr<T>{name};
}

namespace detail {

// Room for the converted entries of a large search: a block of this size or more gets pages
// of its own, which go back to the system when it is freed. The heap would keep them, and
// the program's lists that the handlers fill would come on top.
inline constexpr std::size_t own_pages_from = std::size_t{128} * 1024;

template <class T>
struct ChunkAllocator {
  using value_type = T;
  ChunkAllocator() = default;
  template <class U>
  ChunkAllocator(const ChunkAllocator<U>&) {}  // NOLINT: rebinding, as allocators do

  T* allocate(std::size_t n) {
    if (n * sizeof(T) < own_pages_from) return std::allocator<T>().allocate(n);
    void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) < own_pages_from) return std::allocator<T>().deallocate(p, n);
    ::munmap(p, n * sizeof(T));
  }
  friend bool operator==(const ChunkAllocator&, const ChunkAllocator&) = default;
};

// A parsed DN takes several times the memory of its text: behind this many entries of a
// search, a DN that waits for its handler is kept as the text it was parsed from, and
// parsed again when its handler runs. A search's first entries need no second parse.
inline constexpr std::size_t parsed_dns_kept = 64;

// One entry's DN and converted attributes, waiting for its handler. The DN as the handler
// gets it (Dn), or for a parsed DN possibly its text, known to parse.
template <class Dn, class... T>
struct ConvertedEntry {
  std::conditional_t<std::is_same_v<Dn, std::string>, std::string, std::variant<Dn, std::string>> dn;
  std::tuple<T...> values;
};

// Converts the listed attributes of `entry` in order into `values`; stops at the first
// failure. Each value is copied once, from the entry into its place.
template <class E, class... T, std::size_t... I>
std::optional<E> convert_attributes(const ldapv3::SearchEntry& entry, const std::tuple<Attr<T>...>& attrs,
                                    std::tuple<T...>& values, std::index_sequence<I...>) {
  std::optional<E> failure;
  [[maybe_unused]] auto convert = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    using U = std::tuple_element_t<K, std::tuple<T...>>;
    auto value = dirmodel::FromLdapType<U>::parse(dirmodel::attribute_values(entry, std::get<K>(attrs).name));
    if (!value) {
      failure.emplace(std::move(value.error()));
      return false;
    }
    std::get<K>(values) = std::move(*value);
    return true;
  };
  static_cast<void>((convert(std::integral_constant<std::size_t, I>{}) && ...));
  return failure;
}

// The parsed DN of `entry`, its listed attributes converted into `values`; or the first
// failure, the DN's first.
template <class E, class... T>
std::expected<dirmodel::DistinguishedName, E> convert_entry(const ldapv3::SearchEntry& entry,
                                                            const std::tuple<Attr<T>...>& attrs,
                                                            std::tuple<T...>& values) {
  auto dn = dirmodel::DistinguishedName::try_from(entry.dn);
  if (!dn) return std::unexpected(E(std::move(dn.error())));
  if (auto failure = convert_attributes<E>(entry, attrs, values, std::index_sequence_for<T...>{})) {
    return std::unexpected(std::move(*failure));
  }
  return std::move(*dn);
}

}  // namespace detail

// How an entry's DN reaches its handler: parsed (dirmodel::DistinguishedName), or parsed
// and printed again at once (std::string), for a handler that only prints it, so that the
// parsed form does not outlive the conversion.
template <class Dn>
concept DnForm = std::is_same_v<Dn, dirmodel::DistinguishedName> || std::is_same_v<Dn, std::string>;

// The entries of one search, converted as they were received and none handled yet: those
// before the first entry that failed to convert, and that entry's failure. Entries after it
// are dropped unconverted, since no handler may see them.
template <class E, DnForm Dn, class... T>
class Received {
 public:
  explicit Received(std::tuple<Attr<T>...> attrs) : attrs_(attrs) {}

  // Converts one more entry, in the server's order, and drops it.
  void add(ldapv3::SearchEntry entry) {
    if (failure_) return;
    // In chunks that stay where they are as more come: a converted entry is never moved
    // before its handler takes its values. They grow with the search, up to a quarter MiB.
    if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
      constexpr std::size_t most = std::max<std::size_t>(4, 2 * detail::own_pages_from / sizeof(Entry));
      chunks_.emplace_back().reserve(std::clamp<std::size_t>(size_, 4, most));
    }
    auto& out = chunks_.back().emplace_back();
    auto dn = detail::convert_entry<E>(entry, attrs_, out.values);
    if (!dn) {
      failure_.emplace(std::move(dn.error()));
      chunks_.back().pop_back();
      return;
    }
    if constexpr (std::is_same_v<Dn, std::string>) {
      out.dn = dirmodel::to_string(*dn);
    } else if (size_ < detail::parsed_dns_kept) {
      out.dn = std::move(*dn);
    } else {
      out.dn = std::move(entry.dn);
    }
    ++size_;
  }

  // How many entries reach a handler at most.
  std::size_t size() const { return size_; }

  // Calls `handler(const Dn&, T...) -> std::expected<void, E>` (a text DN is moved in) for
  // each converted entry in the server's order, as `search` does; then the conversion
  // failure, if any, is the result. An error of the handler ends it at once.
  template <class Handler>
  std::expected<void, E> each(Handler&& handler) && {
    for (auto& chunk : chunks_) {
      for (auto& entry : chunk) {
        std::expected<void, E> handled = std::apply(
            [&](auto&... v) -> std::expected<void, E> {
              if constexpr (std::is_same_v<Dn, std::string>) {
                return handler(std::move(entry.dn), std::move(v)...);
              } else {
                if (const auto* parsed = std::get_if<Dn>(&entry.dn)) return handler(*parsed, std::move(v)...);
                auto dn = dirmodel::DistinguishedName::try_from(std::get<std::string>(entry.dn));
                if (!dn) return std::unexpected(E(std::move(dn.error())));
                return handler(std::as_const(*dn), std::move(v)...);
              }
            },
            entry.values);
        if (!handled) return handled;
      }
      // What is left of the handled entries goes now, not with the last one (an assignment
      // of {} would keep the room).
      std::exchange(chunk, {});
    }
    if (failure_) return std::unexpected(std::move(*failure_));
    return {};
  }

 private:
  std::tuple<Attr<T>...> attrs_;
  using Entry = detail::ConvertedEntry<Dn, T...>;
  std::vector<std::vector<Entry, detail::ChunkAllocator<Entry>>> chunks_;
  std::size_t size_ = 0;
  std::optional<E> failure_;
};

namespace detail {

// The pattern on entries already received: for each entry in order, its DN, its
// converted attributes, then the handler. The first error of any kind ends it.
template <class E, class Handler, class... T>
std::expected<void, E> handle_entries(std::vector<ldapv3::SearchEntry> entries, Handler& handler,
                                      const std::tuple<Attr<T>...>& attrs) {
  Received<E, dirmodel::DistinguishedName, T...> received(attrs);
  for (auto& entry : entries) received.add(std::move(entry));
  return std::move(received).each(handler);
}

}  // namespace detail

// Runs the search with the attribute names in the listed order and converts every entry
// as it arrives, so that the conversions overlap with the server still sending. A failed
// search becomes `E` by construction from `dirlink::LdapOperationError`, whatever its
// entries held.
template <class E, DnForm Dn = dirmodel::DistinguishedName, class... T>
std::expected<Received<E, Dn, T...>, E> receive(ldapv3::Connection& ldap, std::string_view base,
                                                ldapv3::Scope scope, std::string_view filter, Attr<T>... attrs) {
  std::vector<std::string> names{std::string(attrs.name)...};
  Received<E, Dn, T...> received(std::tuple<Attr<T>...>(attrs...));
  auto done = dirlink::ldap_search_each(ldap, base, scope, filter, std::move(names),
                                        [&](ldapv3::SearchEntry&& entry) { received.add(std::move(entry)); });
  if (!done) return std::unexpected(E(std::move(done.error())));
  return received;
}

// Runs the search as `receive` does, but hands each entry's DN (as `Dn`) and converted
// attributes to `on_arrival(Dn, T...)` as soon as the entry is in, in the server's order,
// before the outcome of the search is known: for work that shows nothing until the caller
// has seen the result, so that it overlaps with the server still sending. The first
// entry that fails to convert ends the calls; its failure is the result once the search
// has succeeded, and a failed search's error comes before it.
template <class E, DnForm Dn, class OnArrival, class... T>
std::expected<void, E> convert_each(ldapv3::Connection& ldap, std::string_view base, ldapv3::Scope scope,
                                    std::string_view filter, OnArrival&& on_arrival, Attr<T>... attrs) {
  const std::tuple<Attr<T>...> names(attrs...);
  std::optional<E> failure;
  auto arrived = [&](ldapv3::SearchEntry&& entry) {
    if (failure) return;
    std::tuple<T...> values;
    auto dn = detail::convert_entry<E>(entry, names, values);
    if (!dn) {
      failure.emplace(std::move(dn.error()));
      return;
    }
    std::apply(
        [&](auto&... v) {
          if constexpr (std::is_same_v<Dn, std::string>) {
            on_arrival(dirmodel::to_string(*dn), std::move(v)...);
          } else {
            on_arrival(std::as_const(*dn), std::move(v)...);
          }
        },
        values);
  };
  auto done = dirlink::ldap_search_each(ldap, base, scope, filter, {std::string(attrs.name)...}, arrived);
  if (!done) return std::unexpected(E(std::move(done.error())));
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

// Runs the search as `receive` does, then, once it has succeeded, calls
// `handler(const dirmodel::DistinguishedName&, T...) -> std::expected<void, E>` for each
// entry in the server's order. Failures become `E` by construction from
// `dirlink::LdapOperationError`, `dirmodel::ParseFailure` or the conversion error of the
// failing attribute; an error returned by the handler passes unchanged. The first error
// ends the search; handlers that ran keep their effects. A failed search calls no handler.
template <class E, class Handler, class... T>
std::expected<void, E> search(ldapv3::Connection& ldap, std::string_view base, ldapv3::Scope scope,
                              std::string_view filter, Handler&& handler, Attr<T>... attrs) {
  auto received = receive<E>(ldap, base, scope, filter, attrs...);
  if (!received) return std::unexpected(std::move(received.error()));
  return std::move(*received).each(handler);
}

}  // namespace common
