// Encoding of our requests, decoding of the server's responses, and stream framing.
#include "ldapv3/protocol.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>

#include "ldapv3/ber.hpp"
#include "ldapv3/filter.hpp"
#include "ldapv3/utf8.hpp"

namespace ldapv3::proto {

namespace {

using ber::application;
using ber::context;

// protocolOp tags.
constexpr std::uint8_t op_bind_request = application(0, true);
constexpr std::uint8_t op_bind_response = application(1, true);
constexpr std::uint8_t op_search_request = application(3, true);
constexpr std::uint8_t op_search_entry = application(4, true);
constexpr std::uint8_t op_search_done = application(5, true);
constexpr std::uint8_t op_search_reference = application(19, true);
constexpr std::uint8_t op_extended_request = application(23, true);
constexpr std::uint8_t op_extended_response = application(24, true);
constexpr std::uint8_t op_intermediate_response = application(25, true);

constexpr std::int64_t max_int = std::numeric_limits<std::int32_t>::max();  // maxInt of the protocol
// A result code is an ENUMERATED of 0..2^32-1: up to four octets plus a sign octet.
constexpr std::size_t max_result_code_size = 5;

template <class T>
using Expected = std::expected<T, Error>;

// The writer of one LDAPMessage: SEQUENCE { messageID, protocolOp ... }.
// `room` is a guess at the size of the op's content, so the message is built in one buffer.
ber::Writer begin_message(std::int32_t message_id, std::uint8_t op, std::size_t room) {
  ber::Writer w;
  w.reserve(room + 16);
  w.begin(ber::tag_sequence);
  w.integer(ber::tag_integer, message_id);
  w.begin(op);
  return w;
}

Bytes end_message(ber::Writer& w) {
  w.end();
  w.end();
  return w.take();
}

// SEQUENCE OF URI, as in referrals and search result references.
Expected<std::vector<std::string>> read_urls(ber::Reader& r) {
  std::vector<std::string> urls;
  while (!r.empty()) {
    auto url = r.string(ber::tag_octet_string);
    if (!url) return std::unexpected(url.error());
    urls.push_back(std::move(*url));
  }
  if (urls.empty()) return std::unexpected(r.fail("empty list of URIs"));
  return urls;
}

// The components of LDAPResult, read from the op's own sequence; leaves `r` after them.
Expected<LdapResult> read_result(ber::Reader& r) {
  LdapResult result;
  auto code = r.integer(ber::tag_enumerated, max_result_code_size);
  if (!code) return std::unexpected(code.error());
  if (*code < 0 || *code > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(r.fail("result code out of range"));
  }
  result.rc = static_cast<std::uint32_t>(*code);
  auto matched = r.string(ber::tag_octet_string);
  if (!matched) return std::unexpected(matched.error());
  result.matched = std::move(*matched);
  auto text = r.string(ber::tag_octet_string);
  if (!text) return std::unexpected(text.error());
  result.text = std::move(*text);
  if (r.next_is(context(3, true))) {
    auto refs = r.enter(context(3, true));
    if (!refs) return std::unexpected(refs.error());
    auto urls = read_urls(*refs);
    if (!urls) return std::unexpected(urls.error());
    result.refs = std::move(*urls);
  }
  return result;
}

// Later protocol versions may append components; each must still be a sound element.
Expected<void> skip_rest(ber::Reader& r) {
  while (!r.empty()) {
    if (auto s = r.skip(); !s) return s;
  }
  return {};
}

Expected<BindResponse> read_bind_response(ber::Reader& r) {
  auto result = read_result(r);
  if (!result) return std::unexpected(result.error());
  // serverSaslCreds [7], if any, means nothing to EXTERNAL; skip_rest takes it.
  if (auto s = skip_rest(r); !s) return std::unexpected(s.error());
  return BindResponse{std::move(*result)};
}

// One PartialAttribute element as it stands in the message: its type, and its values as
// a run of the gathered value spans. A server may send one type in several elements;
// those are chained, in message order, from the first of them.
struct RawAttribute {
  static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

  std::span<const std::uint8_t> type;
  std::size_t first = 0;
  std::size_t count = 0;
  std::size_t bytes = 0;    // in its values
  std::size_t next = none;  // the next element of the same type
  bool text = true;         // every value is UTF-8; on a first element, every value of the chain
  bool repeat = false;      // a later element of a type that came before
};

std::string_view type_text(const RawAttribute& raw) {
  return {reinterpret_cast<const char*>(raw.type.data()), raw.type.size()};
}

bool same_type(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Size and last byte first: most types differ from most others in one of those.
  return a.size() == b.size() &&
         (a.empty() || (a.back() == b.back() && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

// Up to this many elements, an element is compared with those before it: quickest for
// the usual entry of a dozen or so. A longer list is sorted instead, so that a server
// sending many thousands of attributes costs n log n comparisons, not n².
constexpr std::size_t max_scanned_elements = 32;

// Chains each element behind the earlier elements of the same type, byte for byte;
// false when no type came twice.
bool chain_repeated_types(std::vector<RawAttribute>& attributes) {
  const std::size_t n = attributes.size();
  bool chained = false;
  if (n <= max_scanned_elements) {
    // One bit per hash of size and last byte: an element whose bit is still clear has a
    // type that no element before it had, so most elements are compared with none.
    std::uint64_t seen = 0;
    for (std::size_t later = 0; later < n; ++later) {
      const auto type = attributes[later].type;
      const auto key = static_cast<std::uint32_t>(type.size() << 8 | (type.empty() ? 0 : type.back()));
      const std::uint64_t bit = std::uint64_t{1} << ((key * 0x9e3779b1u) >> 26);
      if ((seen & bit) == 0) {
        seen |= bit;
        continue;
      }
      // The first element of a type comes before its later ones, so the first match begins the chain.
      for (std::size_t head = 0; head < later; ++head) {
        if (!same_type(attributes[head].type, type)) continue;
        std::size_t last = head;
        while (attributes[last].next != RawAttribute::none) last = attributes[last].next;
        attributes[last].next = later;
        attributes[later].repeat = chained = true;
        break;
      }
    }
    return chained;
  }
  // Sorted by hash, then type, then position: equal types end up side by side in message
  // order, and colliding hashes (which a server may aim for) still sort in n log n.
  struct Key {
    std::size_t hash;
    std::size_t index;
  };
  thread_local std::vector<Key> order;
  order.clear();
  for (std::size_t i = 0; i < n; ++i) order.push_back({std::hash<std::string_view>{}(type_text(attributes[i])), i});
  std::ranges::sort(order, [&](const Key& a, const Key& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    const int c = type_text(attributes[a.index]).compare(type_text(attributes[b.index]));
    return c != 0 ? c < 0 : a.index < b.index;
  });
  for (std::size_t i = 1; i < n; ++i) {
    const Key& prev = order[i - 1];
    if (prev.hash == order[i].hash && same_type(attributes[prev.index].type, attributes[order[i].index].type)) {
      attributes[prev.index].next = order[i].index;
      attributes[order[i].index].repeat = chained = true;
    }
  }
  return chained;
}

template <class Owned>
void add_attribute(AttributeList<Owned>& list, const std::vector<RawAttribute>& attributes, std::size_t first,
                   const std::vector<std::span<const std::uint8_t>>& values) {
  list.add_attribute(type_text(attributes[first]));
  for (std::size_t e = first; e != RawAttribute::none; e = attributes[e].next) {
    const RawAttribute& raw = attributes[e];
    for (std::size_t i = raw.first; i < raw.first + raw.count; ++i) list.add_value(values[i]);
  }
}

Expected<SearchResultEntry> read_search_entry(ber::Reader& r) {
  SearchResultEntry out;
  auto dn = r.string(ber::tag_octet_string);
  if (!dn) return std::unexpected(dn.error());
  out.entry.dn = std::move(*dn);
  auto attrs = r.enter(ber::tag_sequence);
  if (!attrs) return std::unexpected(attrs.error());
  // Every piece is read once and gathered first, so that each list is allocated once, at
  // its size. The gathering vectors keep their room from one entry to the next.
  thread_local std::vector<RawAttribute> attributes;
  thread_local std::vector<std::span<const std::uint8_t>> values;
  attributes.clear();
  values.clear();
  struct Size {
    std::size_t attributes = 0, values = 0, bytes = 0;
  } text, binary;
  while (!attrs->empty()) {
    auto attr = attrs->enter(ber::tag_sequence);
    if (!attr) return std::unexpected(attr.error());
    auto type = attr->octets(ber::tag_octet_string);
    if (!type) return std::unexpected(type.error());
    auto vals = attr->enter(ber::tag_set);
    if (!vals) return std::unexpected(vals.error());
    // Filled where it stays: a record built aside and copied in stalls the copy on the
    // stores just made to it.
    RawAttribute& raw = attributes.emplace_back();
    raw.type = *type;
    raw.first = values.size();
    while (!vals->empty()) {
      auto v = vals->octets(ber::tag_octet_string);
      if (!v) return std::unexpected(v.error());
      raw.text = raw.text && is_valid_utf8(*v);
      raw.bytes += v->size();
      values.push_back(*v);
    }
    if (auto s = skip_rest(*attr); !s) return std::unexpected(s.error());
    raw.count = values.size() - raw.first;
    Size& size = raw.text ? text : binary;
    ++size.attributes;
    size.values += raw.count;
    size.bytes += raw.type.size() + raw.bytes;
  }
  if (auto s = skip_rest(r); !s) return std::unexpected(s.error());
  // The elements of one type make one attribute, which goes whole to one list or the other.
  if (chain_repeated_types(attributes)) {
    text = binary = {};
    for (std::size_t i = 0; i < attributes.size(); ++i) {
      RawAttribute& head = attributes[i];
      if (head.repeat) continue;
      std::size_t count = 0, bytes = head.type.size();
      for (std::size_t e = i; e != RawAttribute::none; e = attributes[e].next) {
        head.text = head.text && attributes[e].text;
        count += attributes[e].count;
        bytes += attributes[e].bytes;
      }
      Size& size = head.text ? text : binary;
      ++size.attributes;
      size.values += count;
      size.bytes += bytes;
    }
  }
  out.entry.attrs.reserve(text.attributes, text.values, text.bytes);
  out.entry.bin_attrs.reserve(binary.attributes, binary.values, binary.bytes);
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    if (attributes[i].repeat) continue;
    if (attributes[i].text) {
      add_attribute(out.entry.attrs, attributes, i, values);
    } else {
      add_attribute(out.entry.bin_attrs, attributes, i, values);
    }
  }
  return out;
}

Expected<ExtendedResponse> read_extended_response(ber::Reader& r) {
  ExtendedResponse out;
  auto result = read_result(r);
  if (!result) return std::unexpected(result.error());
  out.result = std::move(*result);
  if (r.next_is(context(10, false))) {
    auto name = r.string(context(10, false));
    if (!name) return std::unexpected(name.error());
    out.name = std::move(*name);
  }
  if (r.next_is(context(11, false))) {
    auto value = r.octets(context(11, false));
    if (!value) return std::unexpected(value.error());
    out.value = Bytes(value->begin(), value->end());
  }
  if (auto s = skip_rest(r); !s) return std::unexpected(s.error());
  return out;
}

Expected<Op> read_op(ber::Reader& r) {
  auto h = r.peek();
  if (!h) return std::unexpected(h.error());
  const std::uint8_t tag = h->tag;
  if (tag == op_search_reference) {
    auto c = r.enter(tag);
    if (!c) return std::unexpected(c.error());
    auto urls = read_urls(*c);
    if (!urls) return std::unexpected(urls.error());
    return SearchResultReference{std::move(*urls)};
  }
  if (tag != op_bind_response && tag != op_search_entry && tag != op_search_done && tag != op_extended_response &&
      tag != op_intermediate_response) {
    return std::unexpected(r.fail(fmt::format("unexpected protocolOp tag 0x{:02x}", tag)));
  }
  auto c = r.enter(tag);
  if (!c) return std::unexpected(c.error());
  switch (tag) {
    case op_bind_response:
      return read_bind_response(*c);
    case op_search_entry:
      return read_search_entry(*c);
    case op_search_done: {
      auto result = read_result(*c);
      if (!result) return std::unexpected(result.error());
      if (auto s = skip_rest(*c); !s) return std::unexpected(s.error());
      return SearchResultDone{std::move(*result)};
    }
    case op_extended_response:
      return read_extended_response(*c);
    default:
      // Intermediate responses are dropped; their contents need only be well formed.
      if (auto s = skip_rest(*c); !s) return std::unexpected(s.error());
      return IntermediateResponse{};
  }
}

}  // namespace

Bytes encode_sasl_bind(std::int32_t message_id, std::string_view mechanism, const Bytes& credentials) {
  auto w = begin_message(message_id, op_bind_request, mechanism.size() + credentials.size() + 16);
  w.integer(ber::tag_integer, 3);
  w.octets(ber::tag_octet_string, std::string_view{});
  w.begin(context(3, true));
  w.octets(ber::tag_octet_string, mechanism);
  // Present even when empty: the server then takes the identity from the connection.
  w.octets(ber::tag_octet_string, std::span<const std::uint8_t>(credentials));
  w.end();
  return end_message(w);
}

Bytes encode_extended(std::int32_t message_id, std::string_view oid, const std::optional<Bytes>& value) {
  auto w = begin_message(message_id, op_extended_request, oid.size() + (value ? value->size() : 0) + 8);
  w.octets(context(0, false), oid);
  if (value) w.octets(context(1, false), std::span<const std::uint8_t>(*value));
  return end_message(w);
}

std::expected<Bytes, Error> encode_search(std::int32_t message_id, std::string_view base, Scope scope,
                                          std::string_view filter_text, std::span<const std::string> attrs) {
  auto filter = parse_filter(filter_text);
  if (!filter) return std::unexpected(filter.error());
  // Each element adds a tag and a length, mostly of one octet each; a filter's encoding
  // is at most about twice its text.
  std::size_t room = base.size() + 2 * filter_text.size() + 32;
  for (const auto& a : attrs) room += a.size() + 4;
  auto w = begin_message(message_id, op_search_request, room);
  w.octets(ber::tag_octet_string, base);
  w.integer(ber::tag_enumerated, static_cast<std::int64_t>(scope));
  w.integer(ber::tag_enumerated, 0);  // neverDerefAliases
  w.integer(ber::tag_integer, 0);     // sizeLimit
  w.integer(ber::tag_integer, 0);     // timeLimit
  w.boolean(ber::tag_boolean, false);  // typesOnly
  encode_filter(w, *filter);
  w.begin(ber::tag_sequence);
  for (const auto& a : attrs) w.octets(ber::tag_octet_string, a);
  w.end();
  return end_message(w);
}

std::expected<Bytes, Error> encode_search(std::int32_t message_id, const SearchRequest& req) {
  return encode_search(message_id, req.base, req.scope, req.filter, req.attrs);
}

std::expected<Message, Error> decode_message(std::span<const std::uint8_t> bytes) {
  ber::Reader outer(bytes);
  auto msg = outer.enter(ber::tag_sequence);
  if (!msg) return std::unexpected(msg.error());
  if (!outer.empty()) return std::unexpected(outer.fail("bytes after the message"));
  auto id = msg->integer(ber::tag_integer);
  if (!id) return std::unexpected(id.error());
  if (*id < 0 || *id > max_int) return std::unexpected(msg->fail("message ID out of range"));
  auto op = read_op(*msg);
  if (!op) return std::unexpected(op.error());
  // Controls [0] and anything a later version appends are of no use to us.
  if (auto s = skip_rest(*msg); !s) return std::unexpected(s.error());
  return Message{static_cast<std::int32_t>(*id), std::move(*op)};
}

void MessageReader::feed(std::span<const std::uint8_t> bytes) {
  if (failed_) return;
  // Drop taken messages before growing, so the buffer holds at most one partial message
  // plus what just arrived.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<Message>, Error> MessageReader::next() {
  if (failed_) return std::unexpected(*failed_);
  const auto rest = std::span<const std::uint8_t>(buf_).subspan(pos_);
  if (rest.empty()) return std::nullopt;
  auto fail = [&](Error e) -> std::expected<std::optional<Message>, Error> {
    failed_ = e;
    return std::unexpected(std::move(e));
  };
  // Refuse a stream that does not start with a message at once, not after its length.
  if (rest[0] != ber::tag_sequence) {
    return fail(Error::failure(Error::Kind::protocol,
                               fmt::format("malformed LDAP message: expected a SEQUENCE, found tag 0x{:02x}", rest[0])));
  }
  auto h = ber::peek_header(rest);
  if (!h) return fail(h.error());
  if (!*h) return std::nullopt;
  if ((*h)->content_size > ber::max_message_size - (*h)->header_size) {
    return fail(Error::failure(Error::Kind::protocol,
                               fmt::format("LDAP message of {} bytes exceeds the limit of {} bytes",
                                           (*h)->header_size + (*h)->content_size, ber::max_message_size)));
  }
  const std::size_t total = (*h)->header_size + (*h)->content_size;
  if (rest.size() < total) return std::nullopt;
  auto m = decode_message(rest.first(total));
  if (!m) return fail(m.error());
  pos_ += total;
  return std::optional<Message>(std::move(*m));
}


}  // namespace ldapv3::proto
