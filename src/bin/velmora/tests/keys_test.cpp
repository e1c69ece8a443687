// SSHPublicKey's forms and the duplicate-free append.
#include "keys.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// The keys made here differ in their comment alone, so a test can vary one field and know that any
// difference comes from it.
SSHPublicKey key(std::optional<std::string> comment) {
  return SSHPublicKey{"aa:bb", "256", "ssh-ed25519", "AAAA", std::move(comment)};
}

// Equality covers the whole key, including a missing comment: of six pushes, the second "cn=a" and
// the second key without a comment are dropped. The key with size "257" stays although its comment
// is a repeat.
TEST(PushIfNotDup, KeepsTheFirstOfEqualElementsInOrder) {
  std::vector<SSHPublicKey> keys;
  push_if_not_dup(keys, key("cn=a"));
  push_if_not_dup(keys, key("cn=b"));
  push_if_not_dup(keys, key("cn=a"));
  push_if_not_dup(keys, key(std::nullopt));
  push_if_not_dup(keys, key(std::nullopt));
  auto other_size = key("cn=a");
  other_size.key_size = "257";
  push_if_not_dup(keys, other_size);
  EXPECT_EQ(keys, (std::vector<SSHPublicKey>{key("cn=a"), key("cn=b"), key(std::nullopt), other_size}));

  std::vector<std::string> dns;
  // The same template works on plain strings. The second "b" is dropped and "B" stays, because the
  // comparison is by bytes.
  for (const char* dn : {"b", "a", "b", "B"}) push_if_not_dup(dns, std::string(dn));
  EXPECT_EQ(dns, (std::vector<std::string>{"b", "a", "B"}));
}

// The key list drops exactly the keys the plain list drops, wherever in the list the
// earlier equal key stands.
TEST(PushIfNotDup, KeyListKeepsWhatAPlainListKeeps) {
  // Sixteen keys in which no two are equal: eleven with different comments, one without a comment,
  // and four that differ from "cn=k0" in a single field. Those four show that the list does not
  // judge by the comment alone.
  std::vector<SSHPublicKey> distinct;
  for (int i = 0; i < 11; ++i) distinct.push_back(key("cn=k" + std::to_string(i)));
  distinct.push_back(key(std::nullopt));
  // Takes a pointer to member, so one lambda can alter any of the four plain string fields. The
  // comment is an optional and does not fit this type.
  auto field_differs = [&](std::string SSHPublicKey::*field) {
    SSHPublicKey k = key("cn=k0");
    (k.*field) += "x";
    return k;
  };
  for (auto field : {&SSHPublicKey::fingerprint, &SSHPublicKey::key_size, &SSHPublicKey::key_type,
                     &SSHPublicKey::key_content}) {
    distinct.push_back(field_differs(field));
  }
  std::vector<SSHPublicKey> plain;
  KeyList list;
  // Both lists get the same sequence of pushes, so the plain vector serves as the model for
  // KeyList.
  auto push = [&](const SSHPublicKey& k) {
    push_if_not_dup(plain, k);
    push_if_not_dup(list, k);
  };
  for (const auto& k : distinct) push(k);
  // The second pass goes backwards, so the earlier equal key is met at each position from last to
  // first. All sixteen pushes, and the extra one after them, must change nothing.
  for (auto it = distinct.rbegin(); it != distinct.rend(); ++it) push(*it);
  push(distinct.back());
  EXPECT_EQ(plain, distinct);
  EXPECT_EQ(list.keys(), distinct);
  EXPECT_EQ(logging::debug_string(list), logging::debug_string(distinct));
  // take() is called on an rvalue and hands out the collected keys, so this comes after the checks
  // that still read the list.
  EXPECT_EQ(std::move(list).take(), distinct);
}

// Equal only when all five fields are, whichever byte of whichever field differs.
TEST(SSHPublicKeyEquality, EveryByteOfEveryFieldCounts) {
  const SSHPublicKey base{"SHA256:0123456789abcdef", "256", "ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIGtail",
                          "cn=k,ou=sshkeys,uid=a,ou=people,dc=example,dc=org"};
  EXPECT_EQ(base, SSHPublicKey(base));
  using Field = std::string SSHPublicKey::*;
  for (Field field : {&SSHPublicKey::fingerprint, &SSHPublicKey::key_size, &SSHPublicKey::key_type,
                      &SSHPublicKey::key_content}) {
    // Each of these base fields has at least three characters, so size - 1 cannot wrap around. For
    // "256" the positions tried are 0, 1 and 2, for the 23-character fingerprint 0, 11 and 22.
    const std::size_t size = (base.*field).size();
    for (std::size_t at : {std::size_t{0}, size / 2, size - 1}) {
      SSHPublicKey other = base;
      (other.*field)[at] ^= 1;
      EXPECT_NE(base, other) << base.*field << " at " << at;
    }
    // A longer field with the same beginning must count as different too, so comparing just the
    // common length would not be enough.
    SSHPublicKey longer = base;
    (longer.*field) += "x";
    EXPECT_NE(base, longer) << base.*field;
  }
  // Position 20 is the "a" of uid=a, which lies well inside the comment. Flipping its lowest bit
  // turns it into a backquote.
  for (std::size_t at : {std::size_t{0}, std::size_t{20}}) {
    SSHPublicKey other = base;
    (*other.key_comment)[at] ^= 1;
    EXPECT_NE(base, other);
  }
  // A missing comment differs from a present one.
  SSHPublicKey without = base;
  without.key_comment.reset();
  EXPECT_NE(base, without);
}

TEST(SSHPublicKeyForms, DebugAndJson) {
  // In the debug form the optional comment appears as Some(...) or None, while the JSON below
  // writes the string itself or null.
  EXPECT_EQ(logging::debug_string(std::vector<SSHPublicKey>{key("cn=\"q\""), key(std::nullopt)}),
            "[SSHPublicKey { fingerprint: \"aa:bb\", key_size: \"256\", key_type: \"ssh-ed25519\", key_content: "
            "\"AAAA\", key_comment: Some(\"cn=\\\"q\\\"\") }, SSHPublicKey { fingerprint: \"aa:bb\", key_size: "
            "\"256\", key_type: \"ssh-ed25519\", key_content: \"AAAA\", key_comment: None }]");

  EXPECT_EQ(keys_to_json({}).value(), "[]");
  EXPECT_EQ(keys_to_json({key("cn=\"q\""), key(std::nullopt)}).value(),
            R"([{"fingerprint":"aa:bb","key_size":"256","key_type":"ssh-ed25519","key_content":"AAAA",)"
            R"("key_comment":"cn=\"q\""},{"fingerprint":"aa:bb","key_size":"256","key_type":"ssh-ed25519",)"
            R"("key_content":"AAAA","key_comment":null}])");

  // Every escape the JSON library writes, and text that needs none.
  std::string controls;
  // Covers the control characters 1 to 31. NUL is tested in the fingerprint below, where the
  // length 6 is given because a plain literal would end at the NUL.
  for (int c = 1; c < 0x20; ++c) controls += static_cast<char>(c);
  const std::vector<SSHPublicKey> awkward = {
      {std::string("nul\0in", 6), "256", "\"quoted\" \\ back", controls, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91 \x7f /"},
      {"a", "b", "c", "d", std::nullopt}};
  // The expected text comes from the JSON library. ordered_json keeps the fields in the order they
  // were inserted, so the comparison covers field order as well as escaping.
  nlohmann::ordered_json expected = nlohmann::ordered_json::array();
  for (const auto& k : awkward) expected.push_back(k);
  EXPECT_EQ(keys_to_json(awkward).value(), expected.dump());

  // The byte 0xff in the comment must come back as an error value and not as an exception.
  auto bad = keys_to_json({key("\xff")});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(std::holds_alternative<AuthorizedKeysError::JsonError>(bad.error().value));
}

// Text that is not UTF-8 in any field, also where an escape splits a sequence, fails as
// the JSON library fails; UTF-8 next to escapes is written as the library writes it.
TEST(SSHPublicKeyForms, JsonOfTextThatIsNotUtf8) {
  // The refused texts are a lone continuation byte, a cut-off sequence, an overlong form, a
  // surrogate, and a three-byte sequence split by a quote or a line feed. In the last two,
  // checking the pieces between escapes must not let the broken halves pass.
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"\x80", false},          {"ab\xc3", false},      {"\xc0\xaf", false},     {"\xed\xa0\x80", false},
      {"\xe2\x82\"\xac", false}, {"\xe2\x82\n\xac", false}, {"\"\xc3\xa9\\", true}, {"\t\xf0\x9f\x94\x91\n", true},
  };
  for (const auto& c : cases) {
    for (auto field : {&SSHPublicKey::fingerprint, &SSHPublicKey::key_size, &SSHPublicKey::key_type,
                       &SSHPublicKey::key_content}) {
      SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
      SSHPublicKey k = key("cn=k");
      k.*field = c.text;
      // A good key stands in front, so the bad text is met after part of the output has been
      // produced, and in the valid rows the separator between elements is compared too.
      const std::vector<SSHPublicKey> keys = {key(std::nullopt), k};
      auto json = keys_to_json(keys);
      ASSERT_EQ(json.has_value(), c.valid);
      if (c.valid) {
        nlohmann::ordered_json expected = nlohmann::ordered_json::array();
        for (const auto& e : keys) expected.push_back(e);
        EXPECT_EQ(*json, expected.dump());
      } else {
        EXPECT_TRUE(std::holds_alternative<AuthorizedKeysError::JsonError>(json.error().value));
      }
    }
  }
}

}  // namespace
}  // namespace velmora
