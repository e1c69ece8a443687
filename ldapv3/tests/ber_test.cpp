// BER writer and reader: exact encodings and the boundaries of every length and size check.
#include "ldapv3/ber.hpp"

#include <gtest/gtest.h>

#include "testsupport/text.hpp"

#include <limits>
#include <string>

namespace ldapv3::ber {
namespace {

using testsupport::hex;

// INTEGER ::= minimal two's complement content octets
TEST(BerWriter, IntegersAreMinimalTwosComplement) {
  // The values sit on either side of each change in size. 128 needs a leading 00, because 80 alone
  // would read back as -128. In the same way -129 is ff 7f, because 7f alone would be 127.
  const struct {
    std::int64_t v;
    const char* encoded;
  } cases[] = {
      {0, "02 01 00"},
      {127, "02 01 7f"},
      {128, "02 02 00 80"},
      {256, "02 02 01 00"},
      {-1, "02 01 ff"},
      {-128, "02 01 80"},
      {-129, "02 02 ff 7f"},
      {2147483647, "02 04 7f ff ff ff"},
      {std::numeric_limits<std::int64_t>::max(), "02 08 7f ff ff ff ff ff ff ff"},
      {std::numeric_limits<std::int64_t>::min(), "02 08 80 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    Writer w;
    w.integer(tag_integer, c.v);
    const Bytes bytes = w.take();
    EXPECT_EQ(bytes, hex(c.encoded));
    // Reading the writer's own output back checks both directions. The reader must also be empty
    // at the end, so an integer that left octets behind would fail even with the right value.
    Reader r(bytes);
    auto back = r.integer(tag_integer);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.v);
    EXPECT_TRUE(r.empty());
  }
}

// Short form below 128, then the fewest length octets that hold the size.
TEST(BerWriter, LengthFormsAtTheirBoundaries) {
  // 127 is the last size that fits the short form. 128 takes 81 plus one octet, 256 takes 82 plus
  // two and 65536 takes 83 plus three.
  const struct {
    std::size_t size;
    const char* header;
  } cases[] = {
      {0, "04 00"},          {127, "04 7f"},          {128, "04 81 80"},
      {255, "04 81 ff"},     {256, "04 82 01 00"},    {65536, "04 83 01 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Writer w;
    w.octets(tag_octet_string, std::string(c.size, 'x'));
    const Bytes bytes = w.take();
    const Bytes header = hex(c.header);
    // This must stop the test on a mismatch, since the iterator range below assumes that the
    // header's bytes are present.
    ASSERT_EQ(bytes.size(), header.size() + c.size);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(header.size())), header);
  }
}

TEST(BerWriter, ConstructedLengthsArePatchedAtEveryLevel) {
  Writer w;
  w.begin(tag_sequence);
  // The element inside holds 200 content octets, so its length takes two octets. The writer cannot
  // know that at begin(), only once end() closes the level.
  w.begin(context(3, true));
  w.octets(tag_octet_string, std::string(200, 'a'));
  w.end();
  w.boolean(tag_boolean, true);
  w.null(context(0, false));
  w.end();
  const Bytes bytes = w.take();
  // a3 81 cb (04 81 c8 ...) 01 01 ff 80 00
  ASSERT_EQ(bytes.size(), 3u + 3 + 3 + 200 + 3 + 2);
  // 200 is c8. Its three header octets make the inner content 203, which is cb. The outer content
  // is 3 + 203 + 3 + 2 = 211, which is d3.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 9), hex("30 81 d3 a3 81 cb 04 81 c8"));
  EXPECT_EQ(Bytes(bytes.end() - 5, bytes.end()), hex("01 01 ff 80 00"));

  Reader r(bytes);
  auto seq = r.enter(tag_sequence);
  ASSERT_TRUE(seq);
  auto inner = seq->enter(context(3, true));
  ASSERT_TRUE(inner);
  auto s = inner->string(tag_octet_string);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, std::string(200, 'a'));
  // This reads from the outer sequence again. Entering the inner element has already moved `seq`
  // past all of it, so the boolean comes next.
  EXPECT_EQ(seq->boolean(tag_boolean), true);
  EXPECT_TRUE(seq->null(context(0, false)));
  EXPECT_TRUE(seq->empty());
}

// Nesting deeper than a message needs, with short and long lengths at each level: every
// level's length counts exactly the bytes written inside it.
TEST(BerWriter, DeepNestingKeepsEveryLength) {
  // With 3 the lengths stay short up to the outermost content of 103 octets, and with 300 they are
  // long throughout. With 120 the form changes on the way: the innermost content is 125 octets and
  // the one around it 130.
  for (const std::size_t payload : {std::size_t{3}, std::size_t{120}, std::size_t{300}}) {
    SCOPED_TRACE(payload);
    constexpr int levels = 20;
    Writer w;
    for (int i = 0; i < levels; ++i) {
      w.begin(tag_sequence);
      // The level number, written ahead of the nested sequence, lets the reading loop tell which
      // level it is in. Below 20 it always takes three octets.
      w.integer(tag_integer, i);
    }
    w.octets(tag_octet_string, std::string(payload, 'p'));
    for (int i = 0; i < levels; ++i) w.end();
    const Bytes bytes = w.take();
    Reader r(bytes);
    for (int i = 0; i < levels; ++i) {
      auto inner = r.enter(tag_sequence);
      ASSERT_TRUE(inner) << "level " << i << ": " << inner.error().message();
      // enter() takes the whole element from the outer reader, so nothing may remain there. A
      // length that is too short would leave bytes behind.
      EXPECT_TRUE(r.empty());
      r = *inner;
      EXPECT_EQ(r.integer(tag_integer), i);
    }
    EXPECT_EQ(r.string(tag_octet_string), std::string(payload, 'p'));
    EXPECT_TRUE(r.empty());
  }
}

// Every rejected read leaves the reader where it was.
void expect_rejected(Reader& r, auto read, std::string_view message_part) {
  // The count of remaining bytes stands for the position, so comparing it after the failed read
  // shows that nothing was consumed.
  const std::size_t before = r.remaining();
  auto result = read(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Error::Kind::protocol);
  EXPECT_NE(result.error().message().find(message_part), std::string::npos) << result.error().message();
  EXPECT_EQ(r.remaining(), before);
}

TEST(BerReader, LengthBoundaries) {
  // The row with five length octets encodes a length of 3 with all its content present, so only
  // the number of octets can be the reason to refuse it. The exact rows show that a long form
  // which is not minimal is accepted.
  const struct {
    const char* name;
    const char* bytes;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"length", "04 03 61 62 63", nullptr},
      {"length exact, long form", "04 81 03 61 62 63", nullptr},
      {"length truncated", "04 04 61 62 63", "length exceeds the bytes present"},
      {"length truncated, long form", "04 82 01 00 61", "length exceeds the bytes present"},
      {"length giant", "04 84 ff ff ff ff 61", "length exceeds the bytes present"},
      {"length of five octets", "04 85 00 00 00 00 03 61 62 63", "more than four octets"},
      {"length octets truncated", "04 82 01", "truncated header"},
      {"header truncated", "04", "truncated header"},
      {"nothing left", "", "element missing"},
      {"indefinite length", "04 80 61 00 00", "indefinite length"},
      {"multi-byte tag", "1f 22 01 00", "multi-byte tags"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = hex(c.bytes);
    Reader r(bytes);
    if (c.error == nullptr) {
      auto s = r.string(tag_octet_string);
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(*s, "abc");
      EXPECT_TRUE(r.empty());
    } else {
      // The same reader serves both calls, which works only because a refused read does not move
      // it. skip() must find the same header faults as a typed read.
      expect_rejected(r, [](Reader& rr) { return rr.string(tag_octet_string); }, c.error);
      expect_rejected(r, [](Reader& rr) { return rr.skip(); }, c.error);
    }
  }
}

TEST(BerReader, IntegerSizeBoundaries) {
  // The limit counts content octets and not the value: nine octets that spell 42 are still
  // refused. A result code of ffffffff needs a leading 00 to stay positive, hence five octets.
  const struct {
    const char* name;
    const char* bytes;
    std::size_t max_size;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"integer", "02 01 05", 8, 5},
      {"integer negative", "02 02 ff 00", 8, -256},
      {"integer exact", "02 08 00 00 00 00 00 00 00 2a", 8, 42},
      {"integer giant", "02 09 00 00 00 00 00 00 00 00 2a", 8, std::nullopt},
      {"integer empty", "02 00", 8, std::nullopt},
      {"result code exact", "0a 05 00 ff ff ff ff", 5, 0xffffffff},
      {"result code giant", "0a 06 00 00 ff ff ff ff", 5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = hex(c.bytes);
    // Taking the tag from the row itself lets one table cover both 02 and 0a, so a failure can
    // only come from the size. Each row must therefore hold at least one byte.
    const std::uint8_t tag = bytes[0];
    Reader r(bytes);
    if (c.value) {
      auto v = r.integer(tag, c.max_size);
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(*v, *c.value);
    } else {
      expect_rejected(r, [&](Reader& rr) { return rr.integer(tag, c.max_size); }, "integer of");
    }
  }
}

TEST(BerReader, TagAndFormMismatchesAreRejected) {
  // Tag 04 lacks the constructed bit 20. enter() is therefore refused for the form although the
  // tag itself matches.
  const Bytes octets = hex("04 01 61");
  Reader r(octets);
  expect_rejected(r, [](Reader& rr) { return rr.integer(tag_integer); }, "expected tag 0x02, found 0x04");
  expect_rejected(r, [](Reader& rr) { return rr.enter(tag_octet_string); }, "expected a constructed element");
  const Bytes long_bool = hex("01 02 00 ff");
  Reader b(long_bool);
  expect_rejected(b, [](Reader& rr) { return rr.boolean(tag_boolean); }, "boolean must be one octet");
  const Bytes bad_null = hex("05 01 00");
  Reader n(bad_null);
  expect_rejected(n, [](Reader& rr) { return rr.null(tag_null); }, "null must be empty");
}

TEST(BerReader, ErrorsNameTheOffsetInTheOutermostBuffer) {
  // The sequence header takes bytes 0 and 1 and the integer bytes 2 to 4, so the bad element
  // starts at byte 5. Counted from the sequence's content it would be byte 3, which is not what
  // the message may say.
  const Bytes bytes = hex("30 05 02 01 01 04 09");
  Reader r(bytes);
  auto seq = r.enter(tag_sequence);
  ASSERT_TRUE(seq);
  ASSERT_TRUE(seq->integer(tag_integer));
  auto s = seq->string(tag_octet_string);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "malformed LDAP message at byte 5: length exceeds the bytes present");
}

// Nested SEQUENCEs, `levels` deep, around an empty innermost one.
Bytes nested(std::size_t levels) {
  Writer w;
  // All levels are opened before one is closed, so each sequence holds just the next one.
  for (std::size_t i = 0; i < levels; ++i) w.begin(tag_sequence);
  for (std::size_t i = 0; i < levels; ++i) w.end();
  return w.take();
}

TEST(BerReader, NestingDepthIsBounded) {
  // The last accepted depth and the first refused one, so that a limit off by one fails in either
  // direction.
  for (const std::size_t levels : {max_depth, max_depth + 1}) {
    SCOPED_TRACE(levels);
    const Bytes bytes = nested(levels);
    Reader r(bytes);
    std::expected<Reader, Error> cur = r;
    std::size_t entered = 0;
    // The loop ends in one of two ways: at the empty innermost sequence, or when enter() refuses a
    // level and `cur` turns into an error.
    while (cur && !cur->empty()) {
      cur = cur->enter(tag_sequence);
      if (cur) ++entered;
    }
    if (levels <= max_depth) {
      EXPECT_TRUE(cur);
      EXPECT_EQ(entered, levels);
    } else {
      ASSERT_FALSE(cur);
      EXPECT_NE(cur.error().message().find("nesting too deep"), std::string::npos);
      EXPECT_EQ(entered, max_depth);
    }
  }
}

// Framing reads headers from partial buffers: "need more" until the length is complete.
TEST(BerPeekHeader, PartialHeadersNeedMore) {
  // 83 announces three length octets, 01 00 00, which is 65536. The loop feeds the prefixes of 0
  // to 4 bytes, each of which lacks at least one octet of the header.
  const Bytes full = hex("30 83 01 00 00");
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    auto h = peek_header(std::span(full).first(n));
    // The outer value tells an error from none, the inner one whether the header is complete. A
    // short buffer is no error, only an empty inner value.
    ASSERT_TRUE(h);
    EXPECT_FALSE(*h);
  }
  auto h = peek_header(full);
  ASSERT_TRUE(h && *h);
  EXPECT_EQ((*h)->tag, tag_sequence);
  // The tag, 83 and three length octets make five. None of the 65536 content bytes are present,
  // and the header is still reported.
  EXPECT_EQ((*h)->header_size, 5u);
  EXPECT_EQ((*h)->content_size, 0x10000u);
}

}  // namespace
}  // namespace ldapv3::ber
