// Reading, ordering and printing of OpenSSH version numbers.
#include "common/openssh_version.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace {

using common::OpenSshVersion;

// Parses a version that the tables expect to be valid. Text that does not parse is recorded as a
// failure of the running test, and the caller's loop goes on with a substitute.
OpenSshVersion v(std::string_view text) {
    auto parsed = OpenSshVersion::parse(text);
    if (!parsed) {
        ADD_FAILURE() << "not a version: " << text;
        // ADD_FAILURE does not leave the function, so a value is still needed here. "0" itself has
        // to parse, because the result is dereferenced unchecked.
        return *OpenSshVersion::parse("0");
    }
    return *parsed;
}

// The views point into string literals, so the tables own no text. EqualPairs reuses the type for
// two equal versions, where the field names carry no order.
struct Ordered {
    std::string_view smaller;
    std::string_view greater;
};

// Each pair is checked in both directions.
const std::vector<Ordered> ordered_pairs = {
    {"7.2p1", "7.10p1"},
    {"7.9p1", "8.0p1"},
    {"8.0p1", "8.10p1"},
    {"6.6.1p1", "7.2p1"},
    {"9.9p1", "10.0p1"},
    {"7.7p1", "7.7"},
    {"7.2p1", "7.2"},
    {"7", "7.2p1"},
    {"7.9p1", "8"},
    {"7.2", "7.2.1"},
    {"7.2p1", "7.2p2"},
    {"7.2p9", "7.2q1"},
    {"7.2a", "7.2b"},
    {"7.2a", "7.2a0"},
    {"7.2p1", "7.2.5"},
    {"7.beta", "7.0"},
    {"7.alpha", "7.beta"},
    {"7.18446744073709551615", "7.18446744073709551616"},
    // epochs first
    {"9.9p1", "1:7.0"},
    {"1:9.9", "2:1"},
    // releases after the parts
    {"7.2p1", "7.2p1-1"},
    {"7.2-1", "7.2-2"},
    {"7.2-9", "7.2-10"},
    {"7.2-2", "7.2-a"},
    {"7.2-a", "7.2-b"},
    {"7.2-1", "7.2-1.0"},
    {"7.2p1-9", "7.2p2"},
    // three plain numbers against dotted versions, number by number
    {"8.0p1", "8.0.0"},
    {"8.0.0", "8.1p1"},
    {"7.9p1", "8.0.0"},
    {"8.0.0", "8.0.1"},
    {"8.0.3p1", "8.0.5"},
    {"8.0.0", "8.0.0.1"},
};

TEST(OpenSshVersion, OrderedPairs) {
    for (const auto& [smaller, greater] : ordered_pairs) {
        SCOPED_TRACE(fmt::format("{} < {}", smaller, greater));
        const auto a = v(smaller);
        const auto b = v(greater);
        EXPECT_TRUE(a < b);
        EXPECT_TRUE(b > a);
        // Asked separately because a hand-written <=> does not supply == in C++, so the two could
        // disagree.
        EXPECT_FALSE(a == b);
    }
}

// Different texts that must compare equal: what follows + does not count, a missing epoch counts
// as 0, and leading zeros are ignored, so 007.2p01 equals 7.2p1.
TEST(OpenSshVersion, EqualPairs) {
    const std::vector<Ordered> equal = {
        {"7.2p1", "7.2p1"},
        {"7.2p1", "7.2p1+deb12u3"},
        {"7.2p1+a", "7.2p1+b"},
        {"0:7.2", "7.2"},
        {"7.02", "7.2"},
        {"007.2p01", "7.2p1"},
        {"7.2-01", "7.2-1"},
    };
    for (const auto& [a, b] : equal) {
        SCOPED_TRACE(fmt::format("{} == {}", a, b));
        EXPECT_TRUE(v(a) == v(b));
        EXPECT_EQ(v(a) <=> v(b), std::strong_ordering::equal);
        EXPECT_EQ(v(b) <=> v(a), std::strong_ordering::equal);
    }
}

TEST(OpenSshVersion, ParseFailures) {
    const std::vector<std::string_view> refused = {
        "", "7..2", "7.", ".7", "7.2p1 ", " 7.2p1", "a b", ":7", "1:", "1:2:3", "7-", "7-1.", "7+",
        "7+a b", "7_2", "7~1", "7,2",
        // shapes refused so the order stays total
        "7.2p1.1", "a.1", "7.2p1a", "7.1a2b",
    };
    for (const auto text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(OpenSshVersion::parse(text).has_value());
    }
}

TEST(OpenSshVersion, PrintsAsRead) {
    const std::vector<std::string_view> texts = {
        "7.2p1", "7.7p1", "7.8p1", "10.0p1", "8.0.0", "007.2", "7.beta", "2:7.2a", "1:8.0.0-rc1.2+build-5.x",
    };
    for (const auto text : texts) {
        SCOPED_TRACE(text);
        const auto parsed = v(text);
        EXPECT_EQ(parsed.to_string(), text);
        EXPECT_EQ(fmt::format("{}", parsed), text);
        EXPECT_EQ(common::to_string(parsed), text);
        EXPECT_TRUE(v(parsed.to_string()) == parsed);
    }
}

// Antisymmetry and transitivity over every version the tables use, plus a few more shapes.
TEST(OpenSshVersion, TotalOrder) {
    std::vector<OpenSshVersion> all;
    for (const auto& [a, b] : ordered_pairs) {
        all.push_back(v(a));
        all.push_back(v(b));
    }
    for (const auto text : {"7", "7.0", "7.2a", "7.2a1", "7.2aa", "7.2A1", "7.zz", "7.2-0", "7.2p1+x", "1:0"}) {
        all.push_back(v(text));
    }
    for (const auto& a : all) {
        for (const auto& b : all) {
            const auto ab = a <=> b;
            SCOPED_TRACE(fmt::format("{} vs {}", a, b));
            // Comparing 0 with an ordering reverses it: if b <=> a is less, 0 <=> less is greater,
            // which is what a <=> b has to be.
            EXPECT_EQ(ab, 0 <=> (b <=> a));
            // Matters for versions such as 7.2p1 and 7.2p1+x, which are both in the list and are
            // equal despite their different text.
            EXPECT_EQ(a == b, ab == 0);
            for (const auto& c : all) {
                // Using <= rather than < also carries equal versions through the chain, so
                // equality has to be transitive too.
                if (a <= b && b <= c) {
                    EXPECT_TRUE(a <= c) << c.to_string();
                }
            }
        }
    }
}

}  // namespace
