// LDAP messages: exact request encodings, response decoding, and framing of a byte stream.
#include "ldapv3/protocol.hpp"

#include <gtest/gtest.h>

#include "testsupport/text.hpp"

#include "ldapv3/ber.hpp"
#include "ldapv3/utf8.hpp"

#include <string>

namespace ldapv3::proto {
namespace {

using testsupport::hex;

// Copies exactly the view's bytes, with no terminator, so the lengths that tlv computes are those
// of the text.
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Order matters: the parts become adjacent elements of whatever tlv wraps around them.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One TLV with a definite length, written by hand so fixtures do not depend on the Writer.
Bytes tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else if (n < 0x10000) {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xff)});
  } else {
    out.insert(out.end(), {0x83, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>((n >> 8) & 0xff),
                           static_cast<std::uint8_t>(n & 0xff)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Tag 0x04 is the universal OCTET STRING, which LDAP uses for names, values and URIs alike.
Bytes octets(std::string_view s) { return tlv(0x04, str(s)); }

// Builds the LDAPMessage envelope: a SEQUENCE of an INTEGER ID, the operation and whatever follows
// it, such as controls. The ID is one signed octet, so it must stay below 0x80. Tests that want a
// negative or long ID build the sequence themselves.
Bytes message(std::uint8_t id, const Bytes& op, const Bytes& after = {}) {
  return tlv(0x30, cat({tlv(0x02, {id}), op, after}));
}

// LDAPResult components: resultCode, matchedDN, diagnosticMessage.
Bytes result(std::uint8_t rc, std::string_view matched = "", std::string_view text = "") {
  // The three components come back without an outer tag, so that callers can append a referral,
  // credentials or an extended response's name and value inside the same operation. Tag 0x0a is
  // ENUMERATED.
  return cat({tlv(0x0a, {rc}), octets(matched), octets(text)});
}

// PartialAttribute ::= SEQUENCE { type, vals SET OF value }
Bytes attribute(std::string_view type, std::initializer_list<Bytes> values) {
  // With no values this leaves an empty SET, 31 00, which is how an attribute without values
  // appears on the wire.
  Bytes vals;
  for (const auto& v : values) vals = cat({vals, tlv(0x04, v)});
  return tlv(0x30, cat({octets(type), tlv(0x31, vals)}));
}

// The last 04 00 is the point: empty credentials are sent as a zero-length string and not left
// out. Before it come version 3, an empty name 04 00, and the SASL choice a3 holding the
// mechanism.
TEST(Encode, SaslBindSendsEmptyCredentials) {
  EXPECT_EQ(encode_sasl_bind(1, "EXTERNAL", {}),
            hex("30 18 02 01 01 60 13 02 01 03 04 00 a3 0c 04 08 45 58 54 45 52 4e 41 4c 04 00"));
}

TEST(Encode, ExtendedRequestValueOnlyWhenGiven) {
  // Without a value the request ends after the 23-byte name (80 17), with no 81 element at all.
  EXPECT_EQ(encode_extended(2, "1.3.6.1.4.1.4203.1.11.3", std::nullopt),
            cat({hex("30 1e 02 01 02 77 19 80 17"), str("1.3.6.1.4.1.4203.1.11.3")}));
  // ID 300 is 0x012c and needs two octets, 02 02 01 2c. The value 00 ff shows that raw bytes pass
  // through unchanged.
  EXPECT_EQ(encode_extended(300, "1.2", Bytes{0x00, 0xff}), hex("30 0f 02 02 01 2c 77 09 80 03 31 2e 32 81 02 00 ff"));
}

TEST(Encode, SearchRequestCarriesTheFixedParameters) {
  // The fields are the base DN, scope, filter text and wanted attributes. The filter goes in as a
  // string and is parsed as part of encoding.
  auto bytes = encode_search(3, {"dc=x", Scope::sub, "(cn=*)", {"cn", "sshPort"}});
  ASSERT_TRUE(bytes) << bytes.error().message();
  // The header lengths cover the whole body: 6 for the base, 15 for the five fixed parameters, 4
  // for the filter and 15 for the attribute list make 40, or 0x28. The ID's 3 bytes and the
  // operation's own 2-byte header bring the message to 45, or 0x2d.
  EXPECT_EQ(*bytes, cat({hex("30 2d 02 01 03 63 28"), octets("dc=x"),
                         hex("0a 01 02"   // scope
                             "0a 01 00"   // neverDerefAliases
                             "02 01 00"   // sizeLimit
                             "02 01 00"   // timeLimit
                             "01 01 00"   // typesOnly
                             "87 02 63 6e"  // present cn
                             "30 0d"),
                         octets("cn"), octets("sshPort")}));
}

TEST(Encode, SearchWithABadFilterIsAFilterError) {
  // The parser's error must come through unchanged, with its kind and with an offset that counts
  // in the filter text, not in the message.
  auto bytes = encode_search(4, {"dc=x", Scope::one, "(cn=x", {}});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind(), Error::Kind::filter);
  EXPECT_EQ(bytes.error().message(), "invalid filter at offset 5: expected ')'");
}

// Tests pass temporaries here and read the result after those bytes are gone, so a decoded message
// must own its strings and must not point into the input.
std::expected<Message, Error> decode(const Bytes& b) { return decode_message(b); }

TEST(Decode, BindResponseIgnoresSaslCredsAndControls) {
  // Controls sit after the operation in the envelope under tag a0, while the SASL credentials are
  // an 87 element inside the bind response. Neither may disturb the result fields.
  const Bytes controls = tlv(0xa0, tlv(0x30, octets("1.2.3")));
  auto m = decode(message(1, tlv(0x61, cat({result(49, "", "bad"), tlv(0x87, str("creds"))})), controls));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->message_id, 1);
  // std::get throws if the operation decoded to another alternative, which also fails the test.
  const auto& r = std::get<BindResponse>(m->op).result;
  EXPECT_EQ(r.rc, 49u);
  EXPECT_EQ(r.text, "bad");
}

TEST(Decode, SearchResultDoneWithReferral) {
  // The referral is an a3 element after the diagnostic text, and its URIs must keep their order.
  auto m = decode(message(7, tlv(0x65, cat({result(10, "dc=x", "see"), tlv(0xa3, cat({octets("ldap://a/"),
                                                                                      octets("ldap://b/")}))}))));
  ASSERT_TRUE(m) << m.error().message();
  const auto& r = std::get<SearchResultDone>(m->op).result;
  EXPECT_EQ(r.rc, 10u);
  EXPECT_EQ(r.matched, "dc=x");
  EXPECT_EQ(r.text, "see");
  EXPECT_EQ(r.refs, (std::vector<std::string>{"ldap://a/", "ldap://b/"}));
}

// An attribute is text when every value is UTF-8, otherwise binary with all its values.
TEST(Decode, SearchEntrySplitsTextAndBinaryAttributesInServerOrder) {
  // One value that is not UTF-8 moves the whole attribute: sshPublicKey goes to the binary list
  // with its readable value "text" as well. An attribute with no values counts as text. Server
  // order holds within each list, but the order between the two lists is not kept.
  const Bytes attrs = tlv(0x30, cat({
                                    attribute("cn", {str("h1"), str("h\xc3\xa9")}),
                                    attribute("sshPublicKey", {str("text"), hex("00 ff")}),
                                    attribute("objectClass", {str("device")}),
                                    attribute("jpegPhoto", {hex("ff d8")}),
                                    attribute("empty", {}),
                                }));
  auto m = decode(message(2, tlv(0x64, cat({octets("cn=h1,dc=x"), attrs}))));
  ASSERT_TRUE(m) << m.error().message();
  const auto& e = std::get<SearchResultEntry>(m->op).entry;
  EXPECT_EQ(e.dn, "cn=h1,dc=x");
  using Text = std::vector<std::pair<std::string, std::vector<std::string>>>;
  using Bin = std::vector<std::pair<std::string, std::vector<Bytes>>>;
  EXPECT_EQ(e.attrs, (Text{{"cn", {"h1", "h\xc3\xa9"}}, {"objectClass", {"device"}}, {"empty", {}}}));
  EXPECT_EQ(e.bin_attrs, (Bin{{"sshPublicKey", {str("text"), hex("00 ff")}}, {"jpegPhoto", {hex("ff d8")}}}));
}

using TextAttrs = std::vector<std::pair<std::string, std::vector<std::string>>>;
using BinAttrs = std::vector<std::pair<std::string, std::vector<Bytes>>>;

const SearchEntry* decoded_entry(const std::expected<Message, Error>& m) {
  EXPECT_TRUE(m) << m.error().message();
  if (!m) return nullptr;
  const auto* entry = std::get_if<SearchResultEntry>(&m->op);
  EXPECT_NE(entry, nullptr);
  return entry ? &entry->entry : nullptr;
}

Bytes entry_message(std::initializer_list<Bytes> attributes) {
  return message(2, tlv(0x64, cat({octets("cn=h1,dc=x"), tlv(0x30, cat(attributes))})));
}

// Elements that share a name, byte for byte, make one attribute where the name came first,
// with their values in the order sent; it is text only when every one of them is UTF-8.
TEST(Decode, SearchEntryMergesTheElementsOfOneName) {
  const struct Case {
    const char* label;
    Bytes message;
    TextAttrs attrs;
    BinAttrs bin_attrs;
  } cases[] = {
      {"repeated name",
       entry_message({attribute("cn", {str("h1")}), attribute("sshPort", {str("2222")}),
                      attribute("sshHostname", {str("h1.x")}), attribute("sshPort", {str("22"), str("2200")})}),
       {{"cn", {"h1"}}, {"sshPort", {"2222", "22", "2200"}}, {"sshHostname", {"h1.x"}}},
       {}},
      {"three elements, some empty",
       entry_message({attribute("a", {str("1")}), attribute("b", {}), attribute("a", {}), attribute("b", {str("2")}),
                      attribute("a", {str("3")})}),
       {{"a", {"1", "3"}}, {"b", {"2"}}},
       {}},
      {"a later binary value takes the whole attribute",
       entry_message({attribute("sshPort", {str("2222")}), attribute("cn", {str("h1")}),
                      attribute("sshPort", {hex("ff")})}),
       {{"cn", {"h1"}}},
       {{"sshPort", {str("2222"), hex("ff")}}}},
      {"an earlier binary value takes the whole attribute",
       entry_message({attribute("jpegPhoto", {hex("ff d8")}), attribute("cn", {str("h1")}),
                      attribute("jpegPhoto", {str("x")})}),
       {{"cn", {"h1"}}},
       {{"jpegPhoto", {hex("ff d8"), str("x")}}}},
      {"names differing only in case",
       entry_message({attribute("sshPort", {str("1")}), attribute("sshport", {str("2")}),
                      attribute("SSHPORT", {str("3")}), attribute("sshPort", {str("4")})}),
       {{"sshPort", {"1", "4"}}, {"sshport", {"2"}}, {"SSHPORT", {"3"}}},
       {}},
      {"names of one size and last byte",
       entry_message({attribute("ab", {str("1")}), attribute("cb", {str("2")}), attribute("ab", {str("3")}),
                      attribute("cb", {str("4")})}),
       {{"ab", {"1", "3"}}, {"cb", {"2", "4"}}},
       {}},
      {"empty names", entry_message({attribute("", {str("1")}), attribute("a", {}), attribute("", {str("2")})}),
       {{"", {"1", "2"}}, {"a", {}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto m = decode(c.message);
    const SearchEntry* e = decoded_entry(m);
    if (!e) continue;
    EXPECT_EQ(e->attrs, c.attrs);
    EXPECT_EQ(e->bin_attrs, c.bin_attrs);
    // The same layout as an entry built from the merged attributes.
    SearchEntry built{"cn=h1,dc=x", {}, {}};
    for (const auto& [name, values] : c.attrs) built.attrs.emplace_back(name, values);
    for (const auto& [name, values] : c.bin_attrs) built.bin_attrs.emplace_back(name, values);
    EXPECT_EQ(*e, built);
  }
}

// Far more attributes than a usual entry has: all distinct, then with every seventh name
// sent again at the end, in reverse order, the odd ones with a binary value. Each name
// still comes once, where it first came, with its values in order.
TEST(Decode, SearchEntryWithManyAttributes) {
  constexpr int names = 5000;
  const auto decode_entry = [](const std::vector<Bytes>& attributes) {
    Bytes list;
    for (const auto& a : attributes) list.insert(list.end(), a.begin(), a.end());
    return decode(message(2, tlv(0x64, cat({octets("cn=h1,dc=x"), tlv(0x30, list)}))));
  };
  std::vector<Bytes> distinct, again;
  TextAttrs distinct_text, text;
  BinAttrs binary;
  for (int i = 0; i < names; ++i) {
    const std::string name = "attr" + std::to_string(i);
    const std::string value = std::to_string(i);
    distinct.push_back(attribute(name, {str(value)}));
    distinct_text.push_back({name, {value}});
    if (i % 7 != 0) {
      text.push_back({name, {value}});
    } else if (i % 2 == 0) {
      again.push_back(attribute(name, {str("again")}));
      text.push_back({name, {value, "again"}});
    } else {
      again.push_back(attribute(name, {hex("ff")}));
      binary.push_back({name, {str(value), hex("ff")}});
    }
  }
  {
    const auto m = decode_entry(distinct);
    const SearchEntry* e = decoded_entry(m);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->attrs, distinct_text);
    EXPECT_TRUE(e->bin_attrs.empty());
  }
  std::vector<Bytes> repeated = distinct;
  repeated.insert(repeated.end(), again.rbegin(), again.rend());
  const auto m = decode_entry(repeated);
  const SearchEntry* e = decoded_entry(m);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->attrs, text);
  EXPECT_EQ(e->bin_attrs, binary);
  EXPECT_EQ(*e->attrs.find("attr4998"), (std::vector<std::string>{"4998", "again"}));
}

// An entry built by hand grows as attributes are added and copies into an equal entry
// that shares nothing with it.
TEST(SearchEntryLists, GrowCopyAndFindByExactName) {
  SearchEntry built{"cn=h1,dc=x", {}, {}};
  // A plain vector filled in step with the entry serves as an independent reference for content
  // and order.
  std::vector<std::pair<std::string, std::vector<std::string>>> expected;
  for (int i = 0; i < 40; ++i) {
    // Attribute i gets i % 4 values of i characters: attr4 has none and attr7 has three of seven.
    // This mixes empty lists with both short and long strings while the list grows.
    std::vector<std::string> values(static_cast<std::size_t>(i % 4), std::string(static_cast<std::size_t>(i), 'v'));
    built.attrs.emplace_back("attr" + std::to_string(i), values);
    expected.emplace_back("attr" + std::to_string(i), values);
  }
  built.bin_attrs.emplace_back("jpegPhoto", {{0xff, 0xd8}, {}});
  EXPECT_EQ(built.attrs.size(), 40u);
  EXPECT_EQ(built.attrs, expected);

  SearchEntry copy = built;
  EXPECT_EQ(copy, built);
  // Changing the original after the copy would show up in the copy if the two shared storage.
  built.attrs.emplace_back("late", {"x"});
  EXPECT_NE(copy, built);
  EXPECT_EQ(copy.attrs, expected);

  ASSERT_TRUE(copy.attrs.find("attr7").has_value());
  EXPECT_EQ(*copy.attrs.find("attr7"), (std::vector<std::string>{"vvvvvvv", "vvvvvvv", "vvvvvvv"}));
  // A found attribute with no values is distinct from a missing one: find returns an engaged
  // result holding an empty list.
  EXPECT_TRUE(copy.attrs.find("attr4")->empty());
  // Lookup compares the whole name and its case, so neither "Attr7" nor the prefix "attr" matches.
  EXPECT_FALSE(copy.attrs.find("Attr7").has_value());
  EXPECT_FALSE(copy.attrs.find("attr").has_value());
  EXPECT_EQ(*copy.bin_attrs.find("jpegPhoto"), (std::vector<Bytes>{{0xff, 0xd8}, {}}));

  // After the move only the new entry is examined, since the state of the moved-from one is not
  // relied on.
  SearchEntry moved = std::move(copy);
  EXPECT_EQ(moved.attrs, expected);
  EXPECT_TRUE(SearchEntry{}.attrs.empty());
  EXPECT_EQ(SearchEntry{}, SearchEntry{});
}

TEST(Decode, ReferenceExtendedAndIntermediate) {
  // A reference holds its URIs directly under tag 73, without an inner list header.
  auto ref = decode(message(3, tlv(0x73, cat({octets("ldap://x/dc=y"), octets("ldap://z/")}))));
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(std::get<SearchResultReference>(ref->op).urls,
            (std::vector<std::string>{"ldap://x/dc=y", "ldap://z/"}));

  // In an extended response 8a carries the name and 8b the value. Both are optional, and an absent
  // one must come back empty rather than as an empty string.
  auto whoami = decode(message(4, tlv(0x78, cat({result(0), tlv(0x8b, str("dn:cn=a,dc=b"))}))));
  ASSERT_TRUE(whoami) << whoami.error().message();
  const auto& w = std::get<ExtendedResponse>(whoami->op);
  EXPECT_EQ(w.result.rc, 0u);
  EXPECT_FALSE(w.name);
  EXPECT_EQ(w.value, str("dn:cn=a,dc=b"));

  // Message ID 0 belongs to notices the server sends unasked, so the decoder must accept it even
  // though no request uses it.
  auto notice = decode(message(0, tlv(0x78, cat({result(52, "", "shutting down"),
                                                 tlv(0x8a, str(notice_of_disconnection_oid))}))));
  ASSERT_TRUE(notice) << notice.error().message();
  EXPECT_EQ(notice->message_id, 0);
  const auto& n = std::get<ExtendedResponse>(notice->op);
  EXPECT_EQ(n.result.rc, 52u);
  EXPECT_EQ(n.name, std::string(notice_of_disconnection_oid));
  EXPECT_FALSE(n.value);

  auto inter = decode(message(5, tlv(0x79, cat({tlv(0x80, str("1.2.3")), tlv(0x81, str("v"))}))));
  ASSERT_TRUE(inter) << inter.error().message();
  EXPECT_TRUE(std::holds_alternative<IntermediateResponse>(inter->op));
}

TEST(Decode, MalformedMessagesAreProtocolErrors) {
  // A sound operation, so that in the message ID rows the ID is the only thing that can be
  // refused.
  const Bytes done = tlv(0x65, result(0));
  const struct {
    const char* name;
    Bytes bytes;
    // A null error marks a row that must decode, as the one whose attribute has an empty value
    // set.
    const char* error;
  } cases[] = {
      {"request op", message(1, tlv(0x60, cat({tlv(0x02, {3}), octets(""), tlv(0x80, {})}))),
       "unexpected protocolOp tag 0x60"},
      {"unbind op", message(1, tlv(0x42, {})), "unexpected protocolOp tag 0x42"},
      {"unknown application tag", message(1, tlv(0x7e, {})), "unexpected protocolOp tag 0x7e"},
      {"no op", message(1, {}), "element missing"},
      {"message ID negative", tlv(0x30, cat({tlv(0x02, {0xff}), done})), "message ID out of range"},
      {"message ID giant", tlv(0x30, cat({hex("02 05 00 80 00 00 00"), done})), "message ID out of range"},
      {"result code negative", message(1, tlv(0x65, cat({tlv(0x0a, {0x80}), octets(""), octets("")}))),
       "result code out of range"},
      {"result code giant", message(1, tlv(0x65, cat({hex("0a 06 00 00 00 00 00 01"), octets(""), octets("")}))),
       "integer of 6 octets"},
      {"result without text", message(1, tlv(0x65, cat({tlv(0x0a, {0}), octets("")}))), "element missing"},
      {"empty referral", message(1, tlv(0x65, cat({result(10), tlv(0xa3, {})}))), "empty list of URIs"},
      {"empty reference", message(1, tlv(0x73, {})), "empty list of URIs"},
      {"values not a set", message(1, tlv(0x64, cat({octets("dc=x"), tlv(0x30, tlv(0x30, cat({octets("cn"),
                                                                                               tlv(0x30, {})})))}))),
       "expected tag 0x31, found 0x30"},
      {"value not octets", message(1, tlv(0x64, cat({octets("dc=x"), tlv(0x30, attribute("cn", {}))}))) , nullptr},
      {"bytes after the message", cat({message(1, done), hex("00")}), "bytes after the message"},
      {"controls truncated", message(1, done, hex("a0 05 30 03")), "length exceeds the bytes present"},
  };
  // The giant ID 00 80 00 00 00 is 2147483648, one more than the largest allowed, 2147483647. The
  // six-octet result code holds just 1, yet is refused for its length. In the last row the
  // operation is sound and the cut lies in the controls, so ignored controls must still be well
  // formed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = decode(c.bytes);
    if (c.error == nullptr) {
      EXPECT_TRUE(m) << m.error().message();
      continue;
    }
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), Error::Kind::protocol);
    // A substring is enough, which leaves the decoder free to add context around the reason.
    EXPECT_NE(m.error().message().find(c.error), std::string::npos) << m.error().message();
  }
}

// Every proper prefix of a sound message is rejected by the decoder and is "need more"
// for the framing.
TEST(Decode, EveryTruncationIsRejected) {
  // The 200-byte value pushes the lengths around it past 127, so they take two octets (200 is 81
  // c8) and some cuts fall inside a length field.
  const Bytes full = message(9, tlv(0x64, cat({octets("cn=h1,dc=x"),
                                               tlv(0x30, cat({attribute("cn", {str("h1")}),
                                                              attribute("k", {hex("ff 00"), str(std::string(200, 'k'))})}))})));
  ASSERT_TRUE(decode(full));
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(decode_message(std::span(full).first(n)));
    // A fresh reader for each prefix, because a reader keeps the bytes it was fed.
    MessageReader reader;
    reader.feed(std::span(full).first(n));
    auto next = reader.next();
    ASSERT_TRUE(next) << next.error().message();
    // Success with an empty optional means "need more". An error here would wrongly condemn a
    // stream that is merely slow.
    EXPECT_FALSE(*next);
  }
}

TEST(Utf8, StrictValidation) {
  // The boundary rows come in pairs: f4 8f bf bf is U+10FFFF and f4 90 80 80 would be U+110000,
  // while ed 9f bf is U+D7FF and ed a0 80 would be the surrogate U+D800. The overlong c0 af would
  // be a second spelling of "/", 2f.
  const struct {
    const char* name;
    const char* bytes;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii", "61 7a 00 7f", true},
      {"two octets", "c3 a9", true},
      {"three octets", "e2 82 ac", true},
      {"four octets", "f0 9f 94 91", true},
      {"highest", "f4 8f bf bf", true},
      {"above U+10FFFF", "f4 90 80 80", false},
      {"overlong two", "c0 af", false},
      {"overlong two c1", "c1 bf", false},
      {"overlong three", "e0 80 af", false},
      {"overlong four", "f0 80 80 af", false},
      {"surrogate", "ed a0 80", false},
      {"last before surrogates", "ed 9f bf", true},
      {"lone continuation", "80", false},
      {"truncated", "e2 82", false},
      {"bad continuation", "e2 28 a1", false},
      {"f5", "f5 80 80 80", false},
      {"ff", "ff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ldapv3::is_valid_utf8(hex(c.bytes)), c.valid);
  }
}

// A search entry, a reference and the done message, as a server sends them.
Bytes three_messages() {
  // The messages share ID 2 because they answer one search.
  return cat({message(2, tlv(0x64, cat({octets("cn=a,dc=x"), tlv(0x30, attribute("cn", {str("a")}))}))),
              message(2, tlv(0x73, octets("ldap://b/"))), message(2, tlv(0x65, result(0)))});
}

std::vector<Message> drain(MessageReader& reader) {
  std::vector<Message> out;
  while (true) {
    auto m = reader.next();
    EXPECT_TRUE(m) << m.error().message();
    // The error test must come first, since *m may be read only on success. An error and "need
    // more" both end the loop, but the EXPECT above has then recorded the error.
    if (!m || !*m) return out;
    out.push_back(std::move(**m));
  }
}

void expect_three(const std::vector<Message>& got) {
  // Guards the indexing below. In a helper, ASSERT returns from the helper alone, so the calling
  // test goes on.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<SearchResultEntry>(got[0].op));
  EXPECT_TRUE(std::holds_alternative<SearchResultReference>(got[1].op));
  EXPECT_TRUE(std::holds_alternative<SearchResultDone>(got[2].op));
}

TEST(MessageReader, ByteByByte) {
  const Bytes stream = three_messages();
  MessageReader reader;
  std::vector<Message> got;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    reader.feed(std::span(stream).subspan(i, 1));
    // Draining after each byte checks that a message is neither delivered early nor lost when the
    // next one starts.
    auto more = drain(reader);
    for (auto& m : more) got.push_back(std::move(m));
  }
  expect_three(got);
  auto after = reader.next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(MessageReader, ThreePiecesAcrossMessageBoundaries) {
  const Bytes stream = three_messages();
  // The first cut falls just after the first message's ID (30 1d 02 01 02). The second leaves out
  // the last four bytes of the done message, its two empty strings, so the middle piece completes
  // exactly two messages.
  const std::size_t first = 5, second = stream.size() - 4;
  MessageReader reader;
  reader.feed(std::span(stream).first(first));
  EXPECT_TRUE(drain(reader).empty());
  reader.feed(std::span(stream).subspan(first, second - first));
  auto middle = drain(reader);
  EXPECT_EQ(middle.size(), 2u);
  reader.feed(std::span(stream).subspan(second));
  auto last = drain(reader);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<SearchResultDone>(last[0].op));
}

TEST(MessageReader, AllAtOnce) {
  const Bytes stream = three_messages();
  MessageReader reader;
  // One feed may hold several messages, and next hands them out one at a time in stream order.
  reader.feed(stream);
  expect_three(drain(reader));
}

TEST(MessageReader, BadStreamsFailAtOnceAndStayFailed) {
  // The sizes include the six header bytes: ffffffff + 6 is 4294967301, a sum that would wrap to 5
  // in 32 bits, and 0ffffffb + 6 is 268435457, one over the limit.
  const struct {
    const char* name;
    Bytes bytes;
    const char* error;
  } cases[] = {
      // The size is refused from the header alone, before any content arrives.
      {"message giant", hex("30 84 ff ff ff ff"), "LDAP message of 4294967301 bytes exceeds the limit of 268435456 bytes"},
      {"message one over the limit", hex("30 84 0f ff ff fb"), "LDAP message of 268435457 bytes exceeds"},
      {"not a sequence", hex("04 00"), "expected a SEQUENCE, found tag 0x04"},
      {"indefinite length", hex("30 80"), "indefinite length"},
      {"length of five octets", hex("30 85"), "more than four octets"},
      {"malformed content", message(1, tlv(0x65, tlv(0x0a, {0}))), "element missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageReader reader;
    reader.feed(c.bytes);
    auto first = reader.next();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), Error::Kind::protocol);
    EXPECT_NE(first.error().message().find(c.error), std::string::npos) << first.error().message();
    // Even a sound message afterwards cannot resynchronise a broken stream.
    reader.feed(message(2, tlv(0x65, result(0))));
    auto again = reader.next();
    ASSERT_FALSE(again);
    // The first error is kept and returned again. After a bad header nobody can tell where the
    // next message starts, so later bytes must not be decoded.
    EXPECT_EQ(again.error().message(), first.error().message());
  }
}

TEST(MessageReader, SizeLimitExactIsStillNeedMore) {
  // Content of max_message_size - 6 bytes plus a six-byte header is exactly the limit.
  const std::size_t content = ber::max_message_size - 6;
  MessageReader reader;
  reader.feed(hex(fmt::format("30 84 {:02x} {:02x} {:02x} {:02x}", (content >> 24) & 0xff, (content >> 16) & 0xff,
                              (content >> 8) & 0xff, content & 0xff)));
  auto next = reader.next();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_FALSE(*next);
}

}  // namespace
}  // namespace ldapv3::proto
