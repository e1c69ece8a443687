// The search-and-convert pattern shared by the programs: one search, then per entry the
// parsed DN and the listed attributes converted to their types, handed to a handler.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "dirlink/operation_error.hpp"
#include "dirlink/search.hpp"
#include "dirmodel/conversion.hpp"
#include "dirmodel/dn.hpp"
#include "dirmodel/parse_failure.hpp"
#include "ldapv3/connection.hpp"
#include "ldapv3/search_entry.hpp"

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

// Converts the listed attributes of `entry` in order; stops at the first failure. Each
// value is copied once, from the entry into its target.
template <class E, class... T, std::size_t... I>
std::expected<std::tuple<T...>, E> convert_attributes(const ldapv3::SearchEntry& entry,
                                                      const std::tuple<Attr<T>...>& attrs,
                                                      std::index_sequence<I...>) {
  std::tuple<std::optional<T>...> values;
  std::optional<E> failure;
  [[maybe_unused]] auto convert = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    using U = std::tuple_element_t<K, std::tuple<T...>>;
    auto value = dirmodel::FromLdapType<U>::parse(dirmodel::attribute_values(entry, std::get<K>(attrs).name));
    if (!value) {
      failure.emplace(std::move(value.error()));
      return false;
    }
    std::get<K>(values).emplace(std::move(*value));
    return true;
  };
  if (!(convert(std::integral_constant<std::size_t, I>{}) && ...)) return std::unexpected(std::move(*failure));
  return std::tuple<T...>(std::move(*std::get<I>(values))...);
}

// The parsed DN and the converted attributes of one entry, which is dropped on return.
template <class E, class... T>
std::expected<std::pair<dirmodel::DistinguishedName, std::tuple<T...>>, E> convert_entry(
    ldapv3::SearchEntry entry, const std::tuple<Attr<T>...>& attrs) {
  auto dn = dirmodel::DistinguishedName::try_from(entry.dn);
  if (!dn) return std::unexpected(E(std::move(dn.error())));
  auto values = convert_attributes<E>(entry, attrs, std::index_sequence_for<T...>{});
  if (!values) return std::unexpected(std::move(values.error()));
  return std::pair{std::move(*dn), std::move(*values)};
}

// The pattern on entries already received: for each entry in order, its DN, its
// converted attributes, then the handler. An entry is dropped as soon as it is converted,
// so what it held is never in memory twice. The first error of any kind ends it.
template <class E, class Handler, class... T>
std::expected<void, E> handle_entries(std::vector<ldapv3::SearchEntry> entries, Handler& handler,
                                      const std::tuple<Attr<T>...>& attrs) {
  for (auto& entry : entries) {
    auto converted = convert_entry<E>(std::move(entry), attrs);
    if (!converted) return std::unexpected(std::move(converted.error()));
    auto& [dn, values] = *converted;
    std::expected<void, E> handled = std::apply(
        [&](auto&&... v) -> std::expected<void, E> { return handler(std::as_const(dn), std::move(v)...); },
        std::move(values));
    if (!handled) return handled;
  }
  return {};
}

}  // namespace detail

// The entries of one search, all received and none handled yet.
template <class E, class... T>
class Received {
 public:
  Received(std::vector<ldapv3::SearchEntry> entries, std::tuple<Attr<T>...> attrs)
      : entries_(std::move(entries)), attrs_(attrs) {}

  std::size_t size() const { return entries_.size(); }

  // Calls `handler(const dirmodel::DistinguishedName&, T...) -> std::expected<void, E>` for
  // each entry in the server's order, as `search` does.
  template <class Handler>
  std::expected<void, E> each(Handler&& handler) && {
    return detail::handle_entries<E>(std::move(entries_), handler, attrs_);
  }

 private:
  std::vector<ldapv3::SearchEntry> entries_;
  std::tuple<Attr<T>...> attrs_;
};

// Runs `ldap_search` with the attribute names in the listed order and takes every entry.
// A failed search becomes `E` by construction from `dirlink::LdapOperationError`.
template <class E, class... T>
std::expected<Received<E, T...>, E> receive(ldapv3::Connection& ldap, std::string_view base, ldapv3::Scope scope,
                                            std::string_view filter, Attr<T>... attrs) {
  std::vector<std::string> names{std::string(attrs.name)...};
  auto entries = dirlink::ldap_search(ldap, base, scope, filter, std::move(names));
  if (!entries) return std::unexpected(E(std::move(entries.error())));
  return Received<E, T...>(std::move(*entries), std::tuple<Attr<T>...>(attrs...));
}

// Runs `ldap_search` with the attribute names in the listed order, takes every entry,
// then calls `handler(const dirmodel::DistinguishedName&, T...) -> std::expected<void, E>`
// for each entry in the server's order. Failures become `E` by construction from
// `dirlink::LdapOperationError`, `dirmodel::ParseFailure` or the conversion error of the
// failing attribute; an error returned by the handler passes unchanged. The first error
// ends the search; handlers that ran keep their effects.
template <class E, class Handler, class... T>
std::expected<void, E> search(ldapv3::Connection& ldap, std::string_view base, ldapv3::Scope scope,
                              std::string_view filter, Handler&& handler, Attr<T>... attrs) {
  auto received = receive<E>(ldap, base, scope, filter, attrs...);
  if (!received) return std::unexpected(std::move(received.error()));
  return std::move(*received).each(handler);
}

}  // namespace common
