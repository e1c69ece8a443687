// SSHPublicKey's forms and the duplicate-free append.
#include "keys.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

SSHPublicKey key(std::optional<std::string> comment) {
  return SSHPublicKey{"aa:bb", "256", "ssh-ed25519", "AAAA", std::move(comment)};
}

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
  for (const char* dn : {"b", "a", "b", "B"}) push_if_not_dup(dns, std::string(dn));
  EXPECT_EQ(dns, (std::vector<std::string>{"b", "a", "B"}));
}

TEST(SSHPublicKeyForms, DebugAndJson) {
  EXPECT_EQ(logging::debug_string(std::vector<SSHPublicKey>{key("cn=\"q\""), key(std::nullopt)}),
            "[SSHPublicKey { fingerprint: \"aa:bb\", key_size: \"256\", key_type: \"ssh-ed25519\", key_content: "
            "\"AAAA\", key_comment: Some(\"cn=\\\"q\\\"\") }, SSHPublicKey { fingerprint: \"aa:bb\", key_size: "
            "\"256\", key_type: \"ssh-ed25519\", key_content: \"AAAA\", key_comment: None }]");

  EXPECT_EQ(keys_to_json({}).value(), "[]");
  EXPECT_EQ(keys_to_json({key("cn=\"q\""), key(std::nullopt)}).value(),
            R"([{"fingerprint":"aa:bb","key_size":"256","key_type":"ssh-ed25519","key_content":"AAAA",)"
            R"("key_comment":"cn=\"q\""},{"fingerprint":"aa:bb","key_size":"256","key_type":"ssh-ed25519",)"
            R"("key_content":"AAAA","key_comment":null}])");

  auto bad = keys_to_json({key("\xff")});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(std::holds_alternative<AuthorizedKeysError::JsonError>(bad.error().value));
}

}  // namespace
}  // namespace velmora
