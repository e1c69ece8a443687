// Feeds arbitrary bytes to the response framing and decoder, once whole and once in chunks
// the input chooses: both must take the same messages and end the same way, and a stream
// that is exactly one message must decode to that message on its own too. A decoded entry
// holds each attribute name once, however often the input repeats it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "ldapv3/protocol.hpp"

namespace {

namespace proto = ldapv3::proto;

bool same(const ldapv3::LdapResult& a, const ldapv3::LdapResult& b) {
  return a.rc == b.rc && a.matched == b.matched && a.text == b.text && a.refs == b.refs;
}
bool same(const proto::BindResponse& a, const proto::BindResponse& b) { return same(a.result, b.result); }
bool same(const proto::SearchResultDone& a, const proto::SearchResultDone& b) { return same(a.result, b.result); }
bool same(const proto::SearchResultEntry& a, const proto::SearchResultEntry& b) {
  return a.entry.dn == b.entry.dn && a.entry.attrs == b.entry.attrs && a.entry.bin_attrs == b.entry.bin_attrs;
}
bool same(const proto::SearchResultReference& a, const proto::SearchResultReference& b) { return a.urls == b.urls; }
bool same(const ldapv3::ExtendedResponse& a, const ldapv3::ExtendedResponse& b) {
  return same(a.result, b.result) && a.name == b.name && a.value == b.value;
}
bool same(const proto::IntermediateResponse&, const proto::IntermediateResponse&) { return true; }

bool same(const proto::Message& a, const proto::Message& b) {
  if (a.message_id != b.message_id || a.op.index() != b.op.index()) return false;
  return std::visit(
      [&](const auto& x) { return same(x, std::get<std::decay_t<decltype(x)>>(b.op)); }, a.op);
}

bool same(const ldapv3::Error& a, const ldapv3::Error& b) {
  if (a.kind() != b.kind() || a.message() != b.message()) return false;
  const auto* ra = a.server_result();
  const auto* rb = b.server_result();
  return (ra == nullptr) == (rb == nullptr) && (ra == nullptr || same(*ra, *rb));
}

// What a reader gave: its messages in order, then an error or the wait for more bytes.
struct Trace {
  std::vector<proto::Message> messages;
  std::optional<ldapv3::Error> error;
};

// Takes every complete message; false once the reader has failed.
bool drain(proto::MessageReader& reader, Trace& trace) {
  while (true) {
    auto m = reader.next();
    if (!m) {
      trace.error = m.error();
      return false;
    }
    if (!*m) return true;
    trace.messages.push_back(std::move(**m));
  }
}

bool names_unique(const proto::Message& m) {
  const auto* e = std::get_if<proto::SearchResultEntry>(&m.op);
  if (e == nullptr) return true;
  std::set<std::string_view> names;
  for (const auto& [name, values] : e->entry.attrs) {
    if (!names.insert(name).second) return false;
  }
  for (const auto& [name, values] : e->entry.bin_attrs) {
    if (!names.insert(name).second) return false;
  }
  return true;
}

bool same(const Trace& a, const Trace& b) {
  if (a.messages.size() != b.messages.size() || a.error.has_value() != b.error.has_value()) return false;
  for (std::size_t i = 0; i < a.messages.size(); ++i) {
    if (!same(a.messages[i], b.messages[i])) return false;
  }
  return !a.error || same(*a.error, *b.error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk sizes, so one input explores several splits.
  const std::size_t step = (data[0] % 16) + 1;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  Trace whole;
  {
    proto::MessageReader reader;
    reader.feed(stream);
    drain(reader, whole);
  }

  Trace chunked;
  {
    proto::MessageReader reader;
    auto rest = stream;
    std::size_t chunk = step;
    while (!rest.empty()) {
      const std::size_t n = chunk < rest.size() ? chunk : rest.size();
      reader.feed(rest.first(n));
      rest = rest.subspan(n);
      chunk = chunk % 7 + step;
      if (!drain(reader, chunked)) break;
    }
  }
  if (!same(whole, chunked)) std::abort();
  for (const auto& m : whole.messages) {
    if (!names_unique(m)) std::abort();
  }

  // A stream of exactly one message is what the reader takes as its only message.
  if (auto one = proto::decode_message(stream)) {
    if (whole.error || whole.messages.size() != 1 || !same(whole.messages[0], *one)) std::abort();
  }
  return 0;
}
