// Order, duplicate removal and line templates of known_hosts entries; base64 of key blobs.
#include "known_hosts.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_walk.hpp"

namespace ostrel {
namespace {

using Port = std::optional<std::string>;

// Checks the port comparison and the line format alone, then runs small lists of entries through
// KnownHostsEntries and compares all printed lines as one string, so order, duplicates and layout
// are tested together. Each case spells out just the fields it is about, because the key type and
// content have defaults here. The list tests share one path: add the entries, sort and remove
// duplicates, then print by index. The last test repeats that path for every arrangement of one
// input.
KnownHostsEntry entry(std::string name, Port port, std::string type = "ssh-ed25519", std::string content = "AAAA") {
  return KnownHostsEntry{std::move(name), std::move(port), std::move(type), std::move(content)};
}

// The lines of the entries, sorted and free of duplicates.
std::string lines(const std::vector<KnownHostsEntry>& entries) {
  KnownHostsEntries list;
  for (const auto& e : entries) list.add(e);
  // Has to follow the last add and precede the loop: it puts the entries in order and can shrink
  // size(), which bounds the loop.
  list.sort_and_dedup();
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) out += known_hosts_line(list.entry(i));
  return out;
}

TEST(ComparePorts, PresentBeforeAbsentAndTextsByBytes) {
  struct Case {
    Port a, b;
    std::strong_ordering expected;
  };
  // Texts, not numbers, decide: "10022" is less than "2222" because '1' is below '2', while "30"
  // is greater because '3' is above '2'. "22" is a prefix of "222" and comes first.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::strong_ordering::equal},
      {std::nullopt, "2222", std::strong_ordering::greater},
      {"2222", std::nullopt, std::strong_ordering::less},
      {"2222", "2222", std::strong_ordering::equal},
      {"10022", "2222", std::strong_ordering::less},
      {"30", "2222", std::strong_ordering::greater},
      {"443", "30", std::strong_ordering::greater},
      {"22", "222", std::strong_ordering::less},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.value_or("<none>") + " vs " + c.b.value_or("<none>"));
    EXPECT_EQ(compare_ports(c.a, c.b), c.expected);
  }
}

// Brackets go with a port; without one even an address is written bare.
TEST(KnownHostsLine, WithAndWithoutPort) {
  EXPECT_EQ(known_hosts_line(entry("alpha", "2222", "ssh-rsa", "QUJD")), "[alpha]:2222 ssh-rsa QUJD\n");
  EXPECT_EQ(known_hosts_line(entry("10.0.0.1", std::nullopt, "ssh-rsa", "QUJD")), "10.0.0.1 ssh-rsa QUJD\n");
}

TEST(SortAndDedup, Order) {
  struct Case {
    const char* name;
    std::vector<KnownHostsEntry> input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"port line before the line without port",
       {entry("alpha", std::nullopt), entry("alpha", "2222")},
       "[alpha]:2222 ssh-ed25519 AAAA\nalpha ssh-ed25519 AAAA\n"},
      {"port texts by bytes, not numbers",
       {entry("alpha", "30"), entry("alpha", std::nullopt), entry("alpha", "2222"), entry("alpha", "10022")},
       "[alpha]:10022 ssh-ed25519 AAAA\n[alpha]:2222 ssh-ed25519 AAAA\n[alpha]:30 ssh-ed25519 AAAA\n"
       "alpha ssh-ed25519 AAAA\n"},
      {"names by bytes",
       {entry("alpha-2", std::nullopt), entry("10.0.0.9", std::nullopt), entry("alpha", std::nullopt),
        entry("\xc3\xa9t\xc3\xa9", std::nullopt), entry("Alpha", std::nullopt), entry("10.0.0.10", std::nullopt)},
       "10.0.0.10 ssh-ed25519 AAAA\n10.0.0.9 ssh-ed25519 AAAA\nAlpha ssh-ed25519 AAAA\nalpha ssh-ed25519 AAAA\n"
       "alpha-2 ssh-ed25519 AAAA\n\xc3\xa9t\xc3\xa9 ssh-ed25519 AAAA\n"},
      {"name before port",
       {entry("b", "2222"), entry("a", std::nullopt)},
       "a ssh-ed25519 AAAA\n[b]:2222 ssh-ed25519 AAAA\n"},
      {"key type, then key content",
       {entry("h", "2222", "ssh-rsa", "AAAA"), entry("h", "2222", "ecdsa-sha2-nistp256", "BBBB"),
        entry("h", "2222", "ecdsa-sha2-nistp256", "AAAB")},
       "[h]:2222 ecdsa-sha2-nistp256 AAAB\n[h]:2222 ecdsa-sha2-nistp256 BBBB\n[h]:2222 ssh-rsa AAAA\n"},
      {"exact duplicates written once",
       {entry("h", std::nullopt), entry("10.0.0.1", std::nullopt), entry("h", std::nullopt),
        entry("10.0.0.1", std::nullopt), entry("h", std::nullopt)},
       "10.0.0.1 ssh-ed25519 AAAA\nh ssh-ed25519 AAAA\n"},
      {"entries differing in one field all kept",
       {entry("h", std::nullopt), entry("h", "22"), entry("h", std::nullopt, "ssh-rsa"),
        entry("h", std::nullopt, "ssh-ed25519", "AAAB"), entry("H", std::nullopt)},
       "H ssh-ed25519 AAAA\n[h]:22 ssh-ed25519 AAAA\nh ssh-ed25519 AAAA\nh ssh-ed25519 AAAB\nh ssh-rsa AAAA\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lines(c.input), c.expected);
  }
}

TEST(SortAndDedup, ResultDoesNotDependOnCollectionOrder) {
  std::vector<KnownHostsEntry> input = {entry("b", std::nullopt), entry("a", "30"), entry("a", std::nullopt),
                                        entry("a", "30"), entry("a", "2222", "ssh-rsa")};
  // std::next_permutation reaches every arrangement only from the sorted one and with the same
  // comparison; from another start it would return false early and skip some.
  std::sort(input.begin(), input.end(), [](const auto& x, const auto& y) { return compare_entries(x, y) < 0; });
  const std::string expected = lines(input);
  int permutations = 0;
  // The body runs before the first step so that the sorted arrangement is tested too. Five entries
  // with one equal pair give 5!/2 = 60 arrangements.
  do {
    SCOPED_TRACE(permutations);
    // Stops at the first differing arrangement, whose number is in the trace.
    ASSERT_EQ(lines(input), expected);
    ++permutations;
  } while (std::next_permutation(input.begin(), input.end(),
                                 [](const auto& x, const auto& y) { return compare_entries(x, y) < 0; }));
  // The loop proves only that the results agree; this literal fixes what they are, four lines from
  // five entries.
  EXPECT_EQ(expected,
            "[a]:2222 ssh-rsa AAAA\n[a]:30 ssh-ed25519 AAAA\na ssh-ed25519 AAAA\nb ssh-ed25519 AAAA\n");
}

}  // namespace
}  // namespace ostrel
