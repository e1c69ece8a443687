// One public key as velmora prints it, the duplicate-free list append, and the loading of
// the keys stored below one key owner.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "ldapv3/connection.hpp"
#include "logging/logging.hpp"

namespace velmora {

namespace detail {

// False when the sizes or the last eight bytes of the two texts differ; true tells nothing.
// Inline and without a call, so that the linear duplicate search stays cheap.
inline bool tails_may_match(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  if (a.size() < sizeof(std::uint64_t)) return true;
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::memcpy(&x, a.data() + a.size() - sizeof x, sizeof x);
  std::memcpy(&y, b.data() + b.size() - sizeof y, sizeof y);
  return x == y;
}

}  // namespace detail

struct SSHPublicKey {
  std::string fingerprint;
  std::string key_size;     // decimal
  std::string key_type;
  std::string key_content;  // base64 of the blob, one line
  std::optional<std::string> key_comment;

  // All five fields, byte for byte; the comment included. Keys in one list mostly share
  // their type, size and the beginning of every text, so the ends of the fingerprint and
  // of the encoded key are looked at first.
  friend bool operator==(const SSHPublicKey& a, const SSHPublicKey& b) {
    return detail::tails_may_match(a.fingerprint, b.fingerprint) && same_fields(a, b);
  }

 private:
  static bool same_fields(const SSHPublicKey& a, const SSHPublicKey& b);
};

void debug_form(logging::DebugOut& out, const SSHPublicKey& key);

// {"fingerprint":..,"key_size":..,"key_type":..,"key_content":..,"key_comment":..|null}
void to_json(nlohmann::ordered_json& j, const SSHPublicKey& key);

// The compact JSON array of `keys`; JsonError when a text cannot be written as JSON.
[[nodiscard]] std::expected<std::string, AuthorizedKeysError> keys_to_json(const std::vector<SSHPublicKey>& keys);

// Appends `e` unless an equal element is already in `v` (linear search, order kept).
template <class T>
void push_if_not_dup(std::vector<T>& v, T e) {
  LOG_SPAN(span, logging::Level::info, "velmora", "push_if_not_dup",
           [&](logging::Fields& f) { f.field("v", v).field("e", e); });
  if (std::find(v.begin(), v.end(), e) != v.end()) return;
  v.push_back(std::move(e));
}

// The key list of a generate run, in the order of first insertion. Beside each key it
// keeps a digest of all five fields, and a table of the keys by digest, so that the
// duplicate search looks only at the keys whose digests agree instead of at every key.
class KeyList {
 public:
  const std::vector<SSHPublicKey>& keys() const { return keys_; }
  std::vector<SSHPublicKey> take() && {
    digests_.clear();
    slots_.clear();
    return std::move(keys_);
  }

 private:
  friend void push_if_not_dup(KeyList& v, SSHPublicKey e);
  std::vector<SSHPublicKey> keys_;
  std::vector<std::uint64_t> digests_;
  // Open addressing: 1 + the index of a key, 0 for a free slot; at most half are taken.
  std::vector<std::size_t> slots_;
};

// The list of its keys.
void debug_form(logging::DebugOut& out, const KeyList& list);

// Appends `e` unless an equal key is already in `v`, as the linear search would; only
// the keys with the same digest are compared.
void push_if_not_dup(KeyList& v, SSHPublicKey e);

// Appends the keys stored in the sshPublicKey entries directly below
// "ou=sshkeys,{key_owner_dn}", in the server's order, each with its printed entry DN as
// comment. A missing owner is KeyOwnerNotFound, a missing ou=sshkeys KeyOwnerWithoutSshKeys;
// a key type or entry DN holding a line feed, carriage return or NUL is UnsafeValue.
// Keys appended before a failure stay in `ssh_keys`.
[[nodiscard]] std::expected<void, AuthorizedKeysError> load_ssh_keys(ldapv3::Connection& ldap,
                                                                     const std::string& key_owner_dn,
                                                                     KeyList& ssh_keys);

}  // namespace velmora
