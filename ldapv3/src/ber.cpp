// BER writer and bounds-checked reader.
#include "ldapv3/ber.hpp"

#include <cassert>

#include <fmt/format.h>

namespace ldapv3::ber {

namespace {

// Four length octets already allow 4 GiB, far beyond max_message_size.
constexpr std::size_t max_length_octets = 4;

// Offsets count from the start of the outermost data, also for errors found inside nested readers,
// because enter() hands each child its absolute start.
Error protocol_error(std::size_t offset, std::string_view what) {
  return Error::failure(Error::Kind::protocol, fmt::format("malformed LDAP message at byte {}: {}", offset, what));
}

// The length octets of a content of `n` bytes, definite form, into `out`; their count.
std::size_t length_octets(std::size_t n, std::uint8_t* out) {
  // Short form: below 128 the single octet is the length itself.
  if (n < 0x80) {
    out[0] = static_cast<std::uint8_t>(n);
    return 1;
  }
  // Long form: the first octet is 0x80 plus the count of big-endian octets that follow, so 300
  // becomes 82 01 2c. `out` needs room for 1 + sizeof(std::size_t) octets.
  std::size_t count = 0;
  for (std::size_t rest = n; rest != 0; rest >>= 8) ++count;
  out[0] = static_cast<std::uint8_t>(0x80 | count);
  for (std::size_t i = 0; i < count; ++i) out[1 + i] = static_cast<std::uint8_t>(n >> (8 * (count - 1 - i)));
  return 1 + count;
}

}  // namespace

// The tag is written as given; unlike begin(), nothing here sets or clears the constructed bit.
void Writer::primitive(std::uint8_t tag, const std::uint8_t* content, std::size_t n) {
  std::uint8_t header[2 + sizeof(std::size_t)];
  header[0] = tag;
  const std::size_t size = 1 + length_octets(n, header + 1);
  out_.insert(out_.end(), header, header + size);
  out_.insert(out_.end(), content, content + n);
}

// Each begin() needs a matching end(), innermost first, since the length is known only once the
// content has been written.
void Writer::begin(std::uint8_t tag) {
  out_.push_back(static_cast<std::uint8_t>(tag | constructed_bit));
  // One length octet is kept free; end() makes room for more only when the content needs it.
  if (depth_ < inline_levels) {
    // An index rather than a pointer, because out_ may reallocate as content is appended.
    open_[depth_] = out_.size();
  } else {
    open_more_.push_back(out_.size());
  }
  ++depth_;
  out_.push_back(0);
}

void Writer::end() {
  assert(depth_ > 0);
  // Decremented first, so the test below picks the same store that begin() used for this level.
  --depth_;
  std::size_t at = 0;
  if (depth_ < inline_levels) {
    at = open_[depth_];
  } else {
    at = open_more_.back();
    open_more_.pop_back();
  }
  std::uint8_t octets[1 + sizeof(std::size_t)];
  // The content is everything after the reserved octet, with inner elements already closed and at
  // their final size.
  const std::size_t count = length_octets(out_.size() - at - 1, octets);
  out_[at] = octets[0];
  // Moves the content up to fit the extra length octets. The positions of enclosing elements lie
  // before `at`, so they stay valid. Content of 300 bytes puts 82 in the reserved octet and
  // inserts 01 2c after it.
  if (count > 1) out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(at + 1), octets + 1, octets + count);
}

void Writer::integer(std::uint8_t tag, std::int64_t v) {
  // Minimal two's complement: the fewest octets whose first bit still carries the sign.
  std::size_t count = 1;
  while (count < 8 && (v >> (8 * count - 1)) != 0 && (v >> (8 * count - 1)) != -1) ++count;
  // 127 fits one octet, 7f, but 128 needs two, 00 80, as a lone 80 would read back as -128.
  std::uint8_t content[8];
  for (std::size_t i = 0; i < count; ++i) {
    content[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * (count - 1 - i)));
  }
  primitive(tag, content, count);
}

void Writer::boolean(std::uint8_t tag, bool v) {
  const std::uint8_t content = v ? 0xff : 0x00;
  primitive(tag, &content, 1);
}

void Writer::octets(std::uint8_t tag, std::string_view v) {
  primitive(tag, reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
}

void Writer::octets(std::uint8_t tag, std::span<const std::uint8_t> v) { primitive(tag, v.data(), v.size()); }

void Writer::null(std::uint8_t tag) { primitive(tag, nullptr, 0); }

// Hands over the finished bytes and leaves the writer empty for reuse; every begin() must have
// been ended.
Bytes Writer::take() {
  assert(depth_ == 0);
  Bytes out = std::move(out_);
  out_.clear();
  open_more_.clear();
  depth_ = 0;
  return out;
}

namespace {

// An empty optional means that the header is still incomplete and more bytes may finish it; an
// error means that no further bytes can. For 30 82 01 2c the result is tag 30, a header of 4 bytes
// and a content of 300.
std::expected<std::optional<Header>, Error> parse_header(std::span<const std::uint8_t> data, std::size_t offset) {
  if (data.empty()) return std::nullopt;
  const std::uint8_t tag = data[0];
  // LDAP never uses tag numbers above 30.
  if ((tag & 0x1f) == 0x1f) return std::unexpected(protocol_error(offset, "multi-byte tags are not supported"));
  if (data.size() < 2) return std::nullopt;
  const std::uint8_t first = data[1];
  if (first < 0x80) return Header{tag, 2, first};
  const std::size_t count = first & 0x7f;
  if (count == 0) return std::unexpected(protocol_error(offset + 1, "indefinite length"));
  if (count > max_length_octets) return std::unexpected(protocol_error(offset + 1, "length of more than four octets"));
  // Subtracting from the size, already known to be at least 2, cannot wrap.
  if (data.size() - 2 < count) return std::nullopt;
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; ++i) n = (n << 8) | data[2 + i];
  return Header{tag, 2 + count, n};
}

}  // namespace

// For a caller still collecting bytes: only the header has to be present, and content_size may
// reach past the end of `data`.
std::expected<std::optional<Header>, Error> peek_header(std::span<const std::uint8_t> data) {
  return parse_header(data, 0);
}

// Here the data is all there is, so an incomplete header is an error, and so is content running
// past the end. Does not move the position.
std::expected<Header, Error> Reader::peek() const {
  const auto rest = data_.subspan(pos_);
  auto h = parse_header(rest, offset_ + pos_);
  if (!h) return std::unexpected(h.error());
  if (!*h) return std::unexpected(protocol_error(offset_ + pos_, rest.empty() ? "element missing" : "truncated header"));
  if (rest.size() - (*h)->header_size < (*h)->content_size) {
    return std::unexpected(protocol_error(offset_ + pos_, "length exceeds the bytes present"));
  }
  return **h;
}

// False also at the end of the data or on a malformed header; the next real read then reports the
// error.
bool Reader::next_is(std::uint8_t tag) const {
  auto h = peek();
  return h && h->tag == tag;
}

Error Reader::fail(std::string_view what) const { return protocol_error(offset_ + pos_, what); }

// `tag` is compared whole, so for a constructed element it must already include the constructed
// bit. The position moves only on success, and the returned span is a view into the reader's data,
// not a copy.
std::expected<std::span<const std::uint8_t>, Error> Reader::element(std::uint8_t tag, bool constructed) {
  auto h = peek();
  if (!h) return std::unexpected(h.error());
  if (h->tag != tag) return std::unexpected(fail(fmt::format("expected tag 0x{:02x}, found 0x{:02x}", tag, h->tag)));
  if (((h->tag & constructed_bit) != 0) != constructed) {
    return std::unexpected(fail(constructed ? "expected a constructed element" : "expected a primitive element"));
  }
  auto content = data_.subspan(pos_ + h->header_size, h->content_size);
  pos_ += h->header_size + h->content_size;
  return content;
}

std::expected<std::int64_t, Error> Reader::integer(std::uint8_t tag, std::size_t max_size) {
  const std::size_t start = pos_;
  auto c = element(tag, false);
  if (!c) return std::unexpected(c.error());
  if (c->empty() || c->size() > max_size || c->size() > 8) {
    // element() has already moved past the value; going back makes the error name the element's
    // start and leaves it unread.
    pos_ = start;
    return std::unexpected(fail(fmt::format("integer of {} octets", c->size())));
  }
  // Sign-extend from the first octet.
  std::uint64_t v = ((*c)[0] & 0x80) ? ~std::uint64_t{0} : 0;
  // Starting from all ones keeps a negative value negative: ff 7f gives -129, while 00 80 gives
  // 128.
  for (auto b : *c) v = (v << 8) | b;
  return static_cast<std::int64_t>(v);
}

std::expected<bool, Error> Reader::boolean(std::uint8_t tag) {
  const std::size_t start = pos_;
  auto c = element(tag, false);
  if (!c) return std::unexpected(c.error());
  if (c->size() != 1) {
    pos_ = start;
    return std::unexpected(fail("boolean must be one octet"));
  }
  // Any non-zero octet counts as true, though Writer::boolean writes only ff.
  return (*c)[0] != 0;
}

std::expected<std::span<const std::uint8_t>, Error> Reader::octets(std::uint8_t tag) { return element(tag, false); }

// Copies the bytes unchanged, without checking that they are UTF-8.
std::expected<std::string, Error> Reader::string(std::uint8_t tag) {
  auto c = element(tag, false);
  if (!c) return std::unexpected(c.error());
  return std::string(c->begin(), c->end());
}

std::expected<void, Error> Reader::null(std::uint8_t tag) {
  const std::size_t start = pos_;
  auto c = element(tag, false);
  if (!c) return std::unexpected(c.error());
  if (!c->empty()) {
    pos_ = start;
    return std::unexpected(fail("null must be empty"));
  }
  return {};
}

// Returns a reader confined to the element's content, while this one already stands after the
// whole element, whether or not the child is read to its end.
std::expected<Reader, Error> Reader::enter(std::uint8_t tag) {
  // Bounds the nesting that input can force on code that descends level by level.
  if (depth_ >= max_depth) return std::unexpected(fail("nesting too deep"));
  auto c = element(tag, true);
  if (!c) return std::unexpected(c.error());
  // pos_ is now past the content, so its size is taken off again: entering 5 bytes of content
  // behind a 2-byte header at offset 0 gives 7 - 5 = 2.
  const std::size_t content_offset = offset_ + pos_ - c->size();
  return Reader(*c, content_offset, depth_ + 1);
}

// Steps over one element of any tag; nothing inside its content is checked.
std::expected<void, Error> Reader::skip() {
  auto h = peek();
  if (!h) return std::unexpected(h.error());
  pos_ += h->header_size + h->content_size;
  return {};
}

}  // namespace ldapv3::ber
