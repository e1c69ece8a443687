// BER encoding and decoding as LDAP uses it: definite lengths and single-byte tags only.
// Pure code over byte spans; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ldapv3/error.hpp"
#include "ldapv3/search_entry.hpp"

namespace ldapv3::ber {

// LDAP messages nest a handful of levels; filters and controls a few more. Anything
// deeper than this comes from a hostile peer, not from a directory.
inline constexpr std::size_t max_depth = 64;

// A claimed length above this ends the stream: we never buffer a message larger than this.
inline constexpr std::size_t max_message_size = std::size_t{256} * 1024 * 1024;

// Universal tags.
inline constexpr std::uint8_t tag_boolean = 0x01;
inline constexpr std::uint8_t tag_integer = 0x02;
inline constexpr std::uint8_t tag_octet_string = 0x04;
inline constexpr std::uint8_t tag_null = 0x05;
inline constexpr std::uint8_t tag_enumerated = 0x0a;
inline constexpr std::uint8_t tag_sequence = 0x30;
inline constexpr std::uint8_t tag_set = 0x31;

inline constexpr std::uint8_t constructed_bit = 0x20;

// [APPLICATION n] and [n] tags; n must be below 31 (single-byte tags).
constexpr std::uint8_t application(std::uint8_t n, bool constructed) {
  return static_cast<std::uint8_t>(0x40 | (constructed ? constructed_bit : 0) | n);
}
constexpr std::uint8_t context(std::uint8_t n, bool constructed) {
  return static_cast<std::uint8_t>(0x80 | (constructed ? constructed_bit : 0) | n);
}

// Builds one TLV tree. Lengths of constructed elements are filled in by end().
class Writer {
 public:
  // Room for `n` bytes, so that a message whose size is known roughly grows at most once.
  void reserve(std::size_t n) { out_.reserve(n); }
  // Opens a constructed element with `tag`.
  void begin(std::uint8_t tag);
  // Closes the innermost open element.
  void end();
  // INTEGER 0x02, ENUMERATED 0x0a, or a context tag; minimal two's complement.
  void integer(std::uint8_t tag, std::int64_t v);
  void boolean(std::uint8_t tag, bool v);
  void octets(std::uint8_t tag, std::string_view v);
  void octets(std::uint8_t tag, std::span<const std::uint8_t> v);
  void null(std::uint8_t tag);
  // The encoded bytes; every begun element must have been ended. Leaves the writer empty.
  Bytes take();

 private:
  // Tag, length and `n` content bytes.
  void primitive(std::uint8_t tag, const std::uint8_t* content, std::size_t n);
  Bytes out_;
  // Where the length octet of each open element stands: a message's few levels inline,
  // deeper filters in `open_more_`.
  static constexpr std::size_t inline_levels = 8;
  std::size_t open_[inline_levels] = {};
  std::vector<std::size_t> open_more_;
  std::size_t depth_ = 0;
};

// Tag and content length of the next element.
struct Header {
  std::uint8_t tag = 0;
  std::size_t header_size = 0;   // tag and length octets
  std::size_t content_size = 0;  // checked against the bytes present, except by peek_header
};

// Reads the identifier and length octets at the start of `data`. Returns std::nullopt
// when `data` ends inside them, and an Error::Kind::protocol for indefinite lengths,
// high tag numbers and lengths of more than four octets. The content is not checked
// against the bytes present: framing calls this on a partial buffer.
[[nodiscard]] std::expected<std::optional<Header>, Error> peek_header(std::span<const std::uint8_t> data);

// A bounds-checked reader over the contents of one constructed element (or a whole
// buffer). Every read either consumes exactly one element or fails and leaves the
// position unchanged; failures are Error::Kind::protocol with the byte offset.
class Reader {
 public:
  // `offset` is where `data` starts in the outermost buffer, for messages only.
  explicit Reader(std::span<const std::uint8_t> data, std::size_t offset = 0, std::size_t depth = 0)
      : data_(data), offset_(offset), depth_(depth) {}

  bool empty() const { return pos_ == data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }

  // The header of the next element, its content checked against the bytes present.
  [[nodiscard]] std::expected<Header, Error> peek() const;
  // True when another element follows and has `tag`; errors count as false.
  bool next_is(std::uint8_t tag) const;

  // A signed integer with `tag` of 1 to `max_size` content octets (at most 8).
  [[nodiscard]] std::expected<std::int64_t, Error> integer(std::uint8_t tag, std::size_t max_size = 8);
  [[nodiscard]] std::expected<bool, Error> boolean(std::uint8_t tag);
  // A primitive element with `tag`; the span points into the reader's data.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, Error> octets(std::uint8_t tag);
  [[nodiscard]] std::expected<std::string, Error> string(std::uint8_t tag);
  [[nodiscard]] std::expected<void, Error> null(std::uint8_t tag);
  // A constructed element with `tag`: a reader over its contents, one level deeper.
  [[nodiscard]] std::expected<Reader, Error> enter(std::uint8_t tag);
  // Skips the next element, whatever its tag.
  [[nodiscard]] std::expected<void, Error> skip();

  // An error at the current position, for decoders built on the reader.
  Error fail(std::string_view what) const;

 private:
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, Error> element(std::uint8_t tag, bool constructed);

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::size_t offset_;
  std::size_t depth_;
};

}  // namespace ldapv3::ber
