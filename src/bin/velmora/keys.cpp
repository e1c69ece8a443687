// Debug and JSON forms of SSHPublicKey and the loading of the keys below one key owner.
#include "keys.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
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

bool valid_utf8(std::string_view s) {
  return ldapv3::is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// A JSON string as the JSON library writes one that is valid UTF-8: quote, backslash and
// the control characters escaped, everything else as it is.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += hex[static_cast<unsigned char>(c) >> 4];
          out += hex[static_cast<unsigned char>(c) & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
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
  // Written directly when every text is valid UTF-8, which is what the library would write;
  // otherwise the library writes it, and refuses it with its own complaint.
  const bool all_valid = std::ranges::all_of(keys, [](const SSHPublicKey& k) {
    return valid_utf8(k.fingerprint) && valid_utf8(k.key_size) && valid_utf8(k.key_type) &&
           valid_utf8(k.key_content) && (!k.key_comment || valid_utf8(*k.key_comment));
  });
  if (!all_valid) return keys_to_json_by_library(keys);
  std::string out = "[";
  for (const auto& key : keys) {
    if (out.size() > 1) out += ',';
    out += "{\"fingerprint\":";
    append_json_string(out, key.fingerprint);
    out += ",\"key_size\":";
    append_json_string(out, key.key_size);
    out += ",\"key_type\":";
    append_json_string(out, key.key_type);
    out += ",\"key_content\":";
    append_json_string(out, key.key_content);
    out += ",\"key_comment\":";
    if (key.key_comment) {
      append_json_string(out, *key.key_comment);
    } else {
      out += "null";
    }
    out += '}';
  }
  out += ']';
  return out;
}

std::expected<void, AuthorizedKeysError> load_ssh_keys(ldapv3::Connection& ldap, const std::string& key_owner_dn,
                                                       std::vector<SSHPublicKey>& ssh_keys) {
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
