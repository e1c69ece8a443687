// Debug and JSON forms of SSHPublicKey and the loading of the keys below one key owner.
#include "keys.hpp"

#include <cstdint>
#include <functional>
#include <string_view>
#include <variant>

#include "common/base64.hpp"
#include "common/error_variants.hpp"
#include "common/search.hpp"
#include "dirlink/operation_error.hpp"
#include "dirmodel/conversion.hpp"
#include "dirmodel/dn.hpp"
#include "ldapv3/utf8.hpp"

namespace velmora {

bool SSHPublicKey::same_fields(const SSHPublicKey& a, const SSHPublicKey& b) {
  return detail::tails_may_match(a.key_content, b.key_content) && a.fingerprint == b.fingerprint &&
         a.key_content == b.key_content && a.key_size == b.key_size && a.key_type == b.key_type &&
         a.key_comment == b.key_comment;
}

void debug_form(logging::DebugOut& out, const SSHPublicKey& key) {
  out.record("SSHPublicKey")
      .field("fingerprint", key.fingerprint)
      .field("key_size", key.key_size)
      .field("key_type", key.key_type)
      .field("key_content", key.key_content)
      .field("key_comment", key.key_comment)
      .finish();
}

void to_json(nlohmann::ordered_json& j, const SSHPublicKey& key) {
  j = nlohmann::ordered_json::object();
  j["fingerprint"] = key.fingerprint;
  j["key_size"] = key.key_size;
  j["key_type"] = key.key_type;
  j["key_content"] = key.key_content;
  j["key_comment"] = key.key_comment ? nlohmann::ordered_json(*key.key_comment) : nlohmann::ordered_json(nullptr);
}

namespace {

// Equal keys have equal digests; a digest that agrees says nothing, the key is compared.
std::uint64_t digest(const SSHPublicKey& key) {
  std::uint64_t d = 0;
  auto mix = [&d](std::string_view s) {
    d = (d ^ std::hash<std::string_view>{}(s)) * 0x9e3779b97f4a7c15ULL;
    d ^= d >> 29;
  };
  mix(key.fingerprint);
  mix(key.key_size);
  mix(key.key_type);
  mix(key.key_content);
  if (key.key_comment) {
    mix(*key.key_comment);
  } else {
    d = ~d;
  }
  return d;
}

// Puts key `index` with digest `d` into the first free slot of its probe sequence.
void place(std::vector<std::size_t>& slots, std::uint64_t d, std::size_t index) {
  const std::size_t mask = slots.size() - 1;
  std::size_t at = static_cast<std::size_t>(d) & mask;
  while (slots[at] != 0) at = (at + 1) & mask;
  slots[at] = index + 1;
}

// A JSON string as the JSON library writes one that is valid UTF-8: quote, backslash and
// the control characters escaped, everything else as it is. False, with `out` partly
// written, when `s` is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  auto plain = [](char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20; };
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Runs of characters that need no escape go in at once. A run ends only at an ASCII
    // character, which no UTF-8 sequence holds, so each run is checked on its own.
    const std::size_t run = i;
    unsigned char high = 0;
    while (i < s.size() && plain(s[i])) high |= static_cast<unsigned char>(s[i++]);
    const std::string_view text = s.substr(run, i - run);
    if ((high & 0x80) != 0 && !ldapv3::is_valid_utf8(text)) return false;
    out.append(text);
    if (i == s.size()) break;
    const char c = s[i];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:  // the other control characters
        out += "\\u00";
        out += hex[static_cast<unsigned char>(c) >> 4];
        out += hex[static_cast<unsigned char>(c) & 0xF];
    }
  }
  out += '"';
  return true;
}

std::expected<std::string, AuthorizedKeysError> keys_to_json_by_library(const std::vector<SSHPublicKey>& keys) {
  try {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const auto& key : keys) j.push_back(key);
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(AuthorizedKeysError::JsonError{e.what()});
  }
}

}  // namespace

std::expected<std::string, AuthorizedKeysError> keys_to_json(const std::vector<SSHPublicKey>& keys) {
  // Written directly while every text is valid UTF-8, which is what the library would
  // write; otherwise the library writes it, and refuses it with its own complaint.
  std::size_t size = 2;
  for (const auto& key : keys) {
    size += key.fingerprint.size() + key.key_size.size() + key.key_type.size() + key.key_content.size() +
            (key.key_comment ? key.key_comment->size() : 0) + 96;
  }
  std::string out;
  out.reserve(size);
  out += '[';
  for (const auto& key : keys) {
    if (out.size() > 1) out += ',';
    out += "{\"fingerprint\":";
    bool valid = append_json_string(out, key.fingerprint);
    out += ",\"key_size\":";
    valid = valid && append_json_string(out, key.key_size);
    out += ",\"key_type\":";
    valid = valid && append_json_string(out, key.key_type);
    out += ",\"key_content\":";
    valid = valid && append_json_string(out, key.key_content);
    out += ",\"key_comment\":";
    if (key.key_comment) {
      valid = valid && append_json_string(out, *key.key_comment);
    } else {
      out += "null";
    }
    if (!valid) return keys_to_json_by_library(keys);
    out += '}';
  }
  out += ']';
  return out;
}

void debug_form(logging::DebugOut& out, const KeyList& list) { debug_form(out, list.keys()); }

void push_if_not_dup(KeyList& v, SSHPublicKey e) {
  LOG_SPAN(span, logging::Level::info, "velmora", "push_if_not_dup",
           [&](logging::Fields& f) { f.field("v", v).field("e", e); });
  const std::uint64_t d = digest(e);
  if (2 * (v.keys_.size() + 1) > v.slots_.size()) {
    v.slots_.assign(std::max<std::size_t>(16, 2 * v.slots_.size()), 0);
    for (std::size_t i = 0; i < v.keys_.size(); ++i) place(v.slots_, v.digests_[i], i);
  }
  const std::size_t mask = v.slots_.size() - 1;
  for (std::size_t at = static_cast<std::size_t>(d) & mask; v.slots_[at] != 0; at = (at + 1) & mask) {
    const std::size_t i = v.slots_[at] - 1;
    if (v.digests_[i] == d && v.keys_[i] == e) return;
  }
  place(v.slots_, d, v.keys_.size());
  v.keys_.push_back(std::move(e));
  v.digests_.push_back(d);
}

std::expected<void, AuthorizedKeysError> load_ssh_keys(ldapv3::Connection& ldap, const std::string& key_owner_dn,
                                                       KeyList& ssh_keys) {
  LOG_SPAN(span, logging::Level::info, "velmora", "load_ssh_keys",
           [&](logging::Fields& f) { f.field("key_owner_dn", key_owner_dn).field("ssh_keys", ssh_keys); });

  auto loaded = common::search<AuthorizedKeysError>(
      ldap, fmt::format("ou=sshkeys,{}", key_owner_dn), ldapv3::Scope::one, "(objectClass=sshPublicKey)",
      [&](const dirmodel::DistinguishedName& dn, std::string fingerprint, std::uint64_t size, std::string type,
          dirmodel::Binary content) -> std::expected<void, AuthorizedKeysError> {
        std::string entry_dn = dirmodel::to_string(dn);
        LOG_DEBUG("velmora", "Found SSH key {}", entry_dn);
        // Both end up in an authorized_keys line; the rest is digits or base64.
        if (common::breaks_line(type)) {
          return std::unexpected(AuthorizedKeysError::UnsafeValue{entry_dn, "sshPublicKeyType"});
        }
        if (common::breaks_line(entry_dn)) return std::unexpected(AuthorizedKeysError::UnsafeValue{entry_dn, "dn"});
        push_if_not_dup(ssh_keys, SSHPublicKey{std::move(fingerprint), std::to_string(size), std::move(type),
                                               common::base64_encode(content.bytes), std::move(entry_dn)});
        return {};
      },
      common::attr<std::string>("sshPublicKeyFingerprint"), common::attr<std::uint64_t>("sshPublicKeySize"),
      common::attr<std::string>("sshPublicKeyType"), common::attr<dirmodel::Binary>("sshPublicKeyContent"));
  if (loaded) return {};

  auto* failed = std::get_if<AuthorizedKeysError::LdapOperationError>(&loaded.error().value);
  if (failed == nullptr) return loaded;
  const auto missing = dirlink::no_such_object(failed->source);
  if (!missing) return loaded;
  if (std::holds_alternative<dirlink::NoSuchObjectKind::AncestorMissing>(missing->kind.value)) {
    return std::unexpected(AuthorizedKeysError::KeyOwnerNotFound{
        key_owner_dn, std::make_unique<dirlink::LdapOperationError>(std::move(failed->source))});
  }
  if (std::holds_alternative<dirlink::NoSuchObjectKind::EntryMissing>(missing->kind.value)) {
    return std::unexpected(AuthorizedKeysError::KeyOwnerWithoutSshKeys{
        key_owner_dn, std::make_unique<dirlink::LdapOperationError>(std::move(failed->source))});
  }
  return loaded;
}

}  // namespace velmora
