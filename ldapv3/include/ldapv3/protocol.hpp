// LDAP v3 messages: encoding of the requests the client sends, decoding of the
// responses it understands, and framing of a response byte stream. Pure code.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ldapv3/connection.hpp"
#include "ldapv3/error.hpp"
#include "ldapv3/search_entry.hpp"

namespace ldapv3::proto {

struct SearchRequest {
  std::string base;
  Scope scope = Scope::base;
  std::string filter;  // RFC 4515 text, parsed while encoding
  std::vector<std::string> attrs;
};

// BindRequest: version 3, empty name, SASL with the credentials present even when empty.
Bytes encode_sasl_bind(std::int32_t message_id, std::string_view mechanism, const Bytes& credentials);

// ExtendedRequest with the request value only when one is given.
Bytes encode_extended(std::int32_t message_id, std::string_view oid, const std::optional<Bytes>& value);

// SearchRequest with neverDerefAliases, no size or time limit, typesOnly FALSE and no
// controls. Error::Kind::filter when the filter does not parse.
[[nodiscard]] std::expected<Bytes, Error> encode_search(std::int32_t message_id, const SearchRequest& req);
// The same from views of the request's parts, for callers that need not copy them first.
[[nodiscard]] std::expected<Bytes, Error> encode_search(std::int32_t message_id, std::string_view base, Scope scope,
                                                        std::string_view filter, std::span<const std::string> attrs);

struct BindResponse {
  LdapResult result;
};
struct SearchResultEntry {
  SearchEntry entry;
};
struct SearchResultReference {
  std::vector<std::string> urls;
};
struct SearchResultDone {
  LdapResult result;
};
// Its name and value are of no use to us; the message is dropped by the caller.
struct IntermediateResponse {};

using Op = std::variant<BindResponse, SearchResultEntry, SearchResultReference, SearchResultDone,
                        ldapv3::ExtendedResponse, IntermediateResponse>;

struct Message {
  std::int32_t message_id = 0;
  Op op;
};

// Decodes exactly one complete LDAPMessage (no bytes before or after it). Controls and
// trailing components we do not know are skipped; an unknown protocolOp is an error.
[[nodiscard]] std::expected<Message, Error> decode_message(std::span<const std::uint8_t> bytes);

// Framing over a byte stream: feed what arrived, take complete messages.
class MessageReader {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  // A complete message, std::nullopt when more bytes are needed, or Error::Kind::protocol
  // for a malformed or oversized message (after which the stream is unusable and every
  // later call returns the same error).
  [[nodiscard]] std::expected<std::optional<Message>, Error> next();

 private:
  Bytes buf_;
  std::size_t pos_ = 0;  // start of the first message not yet taken
  std::optional<Error> failed_;
};

// The unsolicited notification a server sends (message ID 0) before it drops the connection.
inline constexpr std::string_view notice_of_disconnection_oid = "1.3.6.1.4.1.1466.20036";

}  // namespace ldapv3::proto
