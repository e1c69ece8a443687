// The OpenSSH public-key parser against keys made by ssh-keygen at test time, and
// against hand-built blobs for security keys and malformed input.
#include "ssh_key.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "testsupport/temp_dir.hpp"
#include "testsupport/text.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using velmora::parse_ssh_public_key;
using Bytes = std::string;  // raw blob bytes

// Wraps the text in single quotes, where the shell expands nothing. A single quote cannot be
// escaped inside them, so each one closes the quoting, adds an escaped quote and opens it again:
// it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (const char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Runs a command; its standard output, or nothing when it failed.
std::optional<std::string> run(const std::string& command) {
    // The redirection is part of the shell command, so error output is dropped and never mixes
    // with the captured text.
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    // fread returns 0 at the end of the output as well as on a read error; either ends the loop.
    // Appending by count keeps zero bytes intact.
    while (const auto n = fread(buf, 1, sizeof buf, pipe)) {
        out.append(buf, n);
    }
    // pclose waits for the command and gives its exit status. Output collected from a command that
    // then failed is thrown away, so callers see either a complete result or nothing.
    return pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

using testsupport::read_file;
using testsupport::words;

// EVP_EncodeBlock writes four characters for every started group of three bytes and then a
// terminating zero, which the extra 1 makes room for. Its return value leaves that zero out, so
// the resize cuts it off: 4 bytes need a buffer of 9 and yield 8 characters.
std::string b64(const Bytes& raw) {
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Takes padded base64 without line breaks. EVP_DecodeBlock counts each "=" as a decoded zero byte,
// so the padding is subtracted from its result: 8 characters ending in one "=" are reported as 6
// bytes, of which 5 are data.
Bytes unb64(const std::string& text) {
    Bytes out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(n) - static_cast<std::size_t>(std::count(text.begin(), text.end(), '=')));
    return out;
}

// Big-endian, as the SSH wire format wants it; each cast keeps only the low byte of the shifted
// value. 257 becomes the bytes 0, 0, 1, 1.
Bytes u32(std::size_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// A length-prefixed field: "ssh:" becomes 0, 0, 0, 4 and then its four characters. A literal
// passed in ends at its first zero byte, so zero bytes have to come from the Bytes(count, '\0')
// form.
Bytes wire(const Bytes& s) { return u32(s.size()) + s; }

// The fields of a blob, without interpreting them.
std::vector<Bytes> split_wire(Bytes blob) {
    std::vector<Bytes> fields;
    // Fewer than four bytes left cannot hold a length, so such a tail is dropped without a field.
    while (blob.size() >= 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
        // The bytes are read as unsigned; a signed char of 0x80 or more would spread its sign over
        // the higher bits of the length.
        const std::size_t len = (std::size_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
        // substr and erase both stop at the end of the string, so a length that runs past the blob
        // gives a shortened last field and ends the loop.
        fields.push_back(blob.substr(4, len));
        blob.erase(0, 4 + len);
    }
    return fields;
}

// Pairs a key text with what ssh-keygen reports about it. The tests use word 0, the size in bits,
// and word 1, the hash with its "MD5:" prefix. The word list is empty when ssh-keygen rejected the
// text, so its size must be checked before indexing.
struct Generated {
    std::string pub;                      // the .pub file as written
    std::vector<std::string> fingerprint;  // `ssh-keygen -l -E md5` words
};

// Keys are made once for the whole suite: RSA 4096 takes a while.
class SshKeyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/ssh_key_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const std::vector<std::pair<std::string, std::string>> specs = {
            {"rsa1024", "-t rsa -b 1024"},    {"rsa2048", "-t rsa -b 2048"},
            {"rsa3072", "-t rsa -b 3072"},    {"rsa4096", "-t rsa -b 4096"},
            {"dsa", "-t dsa"},                {"ed25519", "-t ed25519"},
            {"ecdsa256", "-t ecdsa -b 256"},  {"ecdsa384", "-t ecdsa -b 384"},
            {"ecdsa521", "-t ecdsa -b 521"},
        };
        // The name serves as file name, as key in keys_ and as start of the comment. The comment
        // contains blanks on purpose: the parser has to return all of it, not just its first word.
        for (const auto& [name, args] : specs) {
            const auto path = dir_ / name;
            const auto comment = fmt::format("{} test key", name);
            // -N gives the passphrase on the command line, so ssh-keygen does not stop to ask for
            // one.
            if (!run(fmt::format("ssh-keygen -q -N '' {} -C {} -f {}", args, shell_quote(comment),
                                 shell_quote(path.string())))) {
                continue;  // a newer ssh-keygen may no longer make DSA keys
            }
            // Only keys that were really made get an entry; GeneratedKeysMatchSshKeygen decides
            // which absence is acceptable.
            keys_[name] = fingerprint(read_file(path.string() + ".pub"));
        }
    }

    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // What ssh-keygen itself says about a public key text.
    static Generated fingerprint(const std::string& pub) {
        // Each call overwrites the same probe file, so the generated keys beside it stay
        // untouched.
        const auto path = dir_ / "probe.pub";
        // The stream is a temporary that is destroyed at the end of this statement. That flushes
        // and closes the file before ssh-keygen opens it; a named stream would still hold the text
        // in its buffer.
        std::ofstream(path, std::ios::binary) << pub;
        const auto out = run(fmt::format("ssh-keygen -l -E md5 -f {}", shell_quote(path.string())));
        return {pub, out ? words(*out) : std::vector<std::string>{}};
    }

    // at() throws for a key that was not made, which fails the calling test instead of handing it
    // an empty entry.
    static const Generated& key(const std::string& name) { return keys_.at(name); }

    // Static, because GoogleTest builds a new fixture object for each test while the directory and
    // the keys must last for the whole suite.
    static inline fs::path dir_;
    static inline std::map<std::string, Generated> keys_;
};

TEST_F(SshKeyTest, GeneratedKeysMatchSshKeygen) {
    const std::vector<std::pair<std::string, std::string>> expected_types = {
        {"rsa1024", "ssh-rsa"},          {"rsa2048", "ssh-rsa"},
        {"rsa3072", "ssh-rsa"},          {"rsa4096", "ssh-rsa"},
        {"dsa", "ssh-dss"},              {"ed25519", "ssh-ed25519"},
        {"ecdsa256", "ecdsa-sha2-nistp256"}, {"ecdsa384", "ecdsa-sha2-nistp384"},
        {"ecdsa521", "ecdsa-sha2-nistp521"},
    };
    for (const auto& [name, type] : expected_types) {
        SCOPED_TRACE(name);
        if (!keys_.contains(name)) {
            // Passes for "dsa" alone, so that key may be missing while the absence of any other
            // one fails the test.
            ASSERT_EQ(name, "dsa") << "ssh-keygen failed";
            continue;
        }
        const auto& g = key(name);
        const auto file = words(g.pub);
        // Guards the two index accesses below, as the list is empty when ssh-keygen gave no
        // answer.
        ASSERT_GE(g.fingerprint.size(), 2u);
        const auto parsed = parse_ssh_public_key(g.pub);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
        EXPECT_EQ(parsed->key_type, type);
        EXPECT_EQ(parsed->key_size, g.fingerprint[0]);
        // The parser returns the bare hash, so the prefix ssh-keygen prints is added before
        // comparing.
        EXPECT_EQ("MD5:" + parsed->fingerprint, g.fingerprint[1]);
        EXPECT_EQ(parsed->key_content, file[1]);
        EXPECT_EQ(parsed->key_comment, fmt::format("{} test key", name));
    }
}

// Security keys need hardware to generate, so their blobs are built from the public
// halves of ordinary keys; ssh-keygen vouches for the expected values.
TEST_F(SshKeyTest, SecurityKeys) {
    // Splitting gives type name and public key for Ed25519, and type name, curve name and point
    // for ECDSA. The last field of each is reused in the security key blobs, which add an
    // application string at the end.
    const auto ed = split_wire(unb64(words(key("ed25519").pub)[1]));
    const auto ec = split_wire(unb64(words(key("ecdsa256").pub)[1]));
    ASSERT_EQ(ed.size(), 2u);
    ASSERT_EQ(ec.size(), 3u);
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"sk-ssh-ed25519@openssh.com", wire("sk-ssh-ed25519@openssh.com") + wire(ed[1]) + wire("ssh:")},
        {"sk-ecdsa-sha2-nistp256@openssh.com",
         wire("sk-ecdsa-sha2-nistp256@openssh.com") + wire("nistp256") + wire(ec[2]) + wire("ssh:login")},
    };
    for (const auto& [type, blob] : cases) {
        SCOPED_TRACE(type);
        const auto text = fmt::format("{} {} token\n", type, b64(blob));
        // The blob was put together by hand, so ssh-keygen must accept it first; otherwise a
        // refusal by the parser would prove nothing.
        const auto reference = fingerprint(text).fingerprint;
        ASSERT_GE(reference.size(), 2u) << "ssh-keygen refused the hand-built key";
        const auto parsed = parse_ssh_public_key(text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
        EXPECT_EQ(parsed->key_type, type);
        EXPECT_EQ(parsed->key_size, "256");
        EXPECT_EQ("MD5:" + parsed->fingerprint, reference[1]);
        EXPECT_EQ(parsed->key_content, b64(blob));
        EXPECT_EQ(parsed->key_comment, "token");

        // The application string is a required field.
        const auto without_app = blob.substr(0, blob.size() - wire(split_wire(blob).back()).size());
        // The cut removes the last field along with its length, 8 bytes for "ssh:" and 13 for
        // "ssh:login". The blob therefore ends cleanly after the key, and the refusal is due to
        // the absent field rather than to a truncated one.
        const auto refused = parse_ssh_public_key(fmt::format("{} {}", type, b64(without_app)));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text, "invalid key format");
    }
}

// The text around the type and blob: options, whitespace, comments.
TEST_F(SshKeyTest, TextForms) {
    const auto file = words(key("ed25519").pub);
    const auto& type = file[0];
    const auto& blob = file[1];
    struct Case {
        std::string text;
        std::optional<std::string> comment;
    };
    // Blanks after the blob alone mean no comment, not an empty one. Around a comment they are
    // trimmed, while those inside stay, as in "a  b". In the options field a blank does not end
    // the field when it is within double quotes or follows a backslash, and an escaped quote does
    // not close the quoting.
    const std::vector<Case> cases = {
        {fmt::format("{} {}", type, blob), std::nullopt},
        {fmt::format("{} {} \n", type, blob), std::nullopt},
        {fmt::format(" \t{} {}  a  b \r\n\n", type, blob), "a  b"},
        {fmt::format("{} {}\tcomment", type, blob), "comment"},
        {fmt::format("no-pty {} {} c", type, blob), "c"},
        {fmt::format("command=\"echo a b\",no-pty {} {} c", type, blob), "c"},
        {fmt::format("command=\"echo \\\"x y\\\"\" {} {}", type, blob), std::nullopt},
        {fmt::format("environment=A\\ B\t{} {}", type, blob), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_ssh_public_key(c.text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
        // Whatever surrounds it, the blob must come back unchanged.
        EXPECT_EQ(parsed->key_content, blob);
        EXPECT_EQ(parsed->key_comment, c.comment);
    }
}

// RSA moduli with and without their sign byte, and a non-minimal mpint, re-encode to
// the same canonical blob.
TEST_F(SshKeyTest, RsaSizeAndCanonicalBlob) {
    // An ssh-rsa blob holds the type name, the exponent and the modulus, in this order.
    const auto fields = split_wire(unb64(words(key("rsa2048").pub)[1]));
    ASSERT_EQ(fields.size(), 3u);
    const auto& e = fields[1];
    const auto& n = fields[2];
    ASSERT_EQ(n.size(), 257u);  // 2048 bits behind a zero sign byte
    const auto canonical = wire("ssh-rsa") + wire(e) + wire(n);

    // Both numbers keep their value but gain needless leading zeros: two before the exponent, and
    // one more before a modulus that already has its sign byte, making it 258 bytes long.
    const auto padded = wire("ssh-rsa") + wire(Bytes(2, '\0') + e) + wire(Bytes(1, '\0') + n);
    const auto parsed = parse_ssh_public_key("ssh-rsa " + b64(padded));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
    // Zero bytes in front do not count: 256 bytes remain, times 8 is 2048.
    EXPECT_EQ(parsed->key_size, "2048");
    EXPECT_EQ(parsed->key_content, b64(canonical));
    // The input bytes differ from the generated key, yet the hash must equal that key's, so it has
    // to be taken over the re-encoded blob and not over the input.
    EXPECT_EQ("MD5:" + parsed->fingerprint, key("rsa2048").fingerprint[1]);

    // A modulus without the high bit set needs no sign byte and counts all its bytes.
    const auto small = wire("ssh-rsa") + wire(e) + wire(Bytes(1, '\x7f') + Bytes(127, '\x01'));
    const auto small_parsed = parse_ssh_public_key("ssh-rsa " + b64(small));
    ASSERT_TRUE(small_parsed.has_value()) << small_parsed.error().text;
    // The first byte 0x7f leaves the top bit clear, so the number has 1023 significant bits. The
    // size is counted in whole bytes: 128 times 8 is 1024.
    EXPECT_EQ(small_parsed->key_size, "1024");
    EXPECT_EQ(small_parsed->key_content, b64(small));
}

// Each case must fail with the exact message given. Most inputs are valid keys with one thing
// changed, so that the reason for the refusal is known.
TEST_F(SshKeyTest, Errors) {
    const auto ed_file = words(key("ed25519").pub);
    const auto ed_blob = unb64(ed_file[1]);
    const auto ed_pk = split_wire(ed_blob)[1];
    const auto rsa_blob = unb64(words(key("rsa1024").pub)[1]);
    // The third field is a P-384 point, used below with matching, differing and unknown curve
    // names.
    const auto ec = split_wire(unb64(words(key("ecdsa384").pub)[1]));
    // Has neither comment nor newline, so two of them can be joined to check that a second key is
    // refused and not taken for a comment.
    const auto key_line = fmt::format("{} {}", ed_file[0], ed_file[1]);

    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    // Base64 errors give byte value and offset: "!" is byte 33. In "AB==" two characters carry 12
    // bits for one byte, and B, with value 1, sets one of the four spare bits. With "no-pty" in
    // front, the first reading takes "ssh-ed25519" as the blob and stops at its hyphen, byte 45 at
    // offset 3. Among the blobs, a length of 12 stands before the 11 characters of "ssh-ed25519",
    // 0xffffffff tests a length near the limit of 32 bits, and a modulus starting with 0x80 is
    // negative as an mpint.
    const std::vector<Case> cases = {
        {"empty", "", "invalid key format"},
        {"type only", "ssh-ed25519", "invalid key format"},
        {"two blanks", "ssh-ed25519  " + ed_file[1], "invalid key format"},
        {"two key lines", key_line + " first\n" + key_line + " second\n", "invalid key format"},
        {"two key lines without comments", key_line + "\n" + key_line, "invalid key format"},
        {"invalid symbol", "ssh-ed25519 AAAA!AAA", "invalid base64: byte 33 at offset 4 is not in the base64 alphabet"},
        {"padding inside", "ssh-ed25519 AA=AAAAA", "invalid base64: the \"=\" padding is misplaced or missing"},
        {"missing padding", "ssh-ed25519 AAAAAA", "invalid base64: the \"=\" padding is misplaced or missing"},
        {"impossible length", "ssh-ed25519 AAAAA", "invalid base64: 5 base64 characters cannot encode whole bytes"},
        {"stray low bits", "ssh-ed25519 AB==", "invalid base64: the last character (byte 66 at offset 1) has bits set beyond the data"},
        // the first reading's error wins when the options reading fails too
        {"options before a broken key", "no-pty ssh-ed25519 AAAA!AAA", "invalid base64: byte 45 at offset 3 is not in the base64 alphabet"},
        {"unterminated quote", "command=\"x ssh-ed25519 AAAA", "invalid base64: byte 45 at offset 3 is not in the base64 alphabet"},
        {"padding only", "ssh-ed25519 ====", "invalid base64: the \"=\" padding is misplaced or missing"},
        {"type name truncated", "ssh-ed25519 " + b64(ed_blob.substr(0, 3)), "invalid key format"},
        {"type length beyond blob", "ssh-ed25519 " + b64(u32(12) + "ssh-ed25519"), "invalid key format"},
        {"key truncated", "ssh-ed25519 " + b64(ed_blob.substr(0, ed_blob.size() - 1)), "invalid key format"},
        {"key length beyond blob", "ssh-ed25519 " + b64(wire("ssh-ed25519") + u32(0xffffffff) + ed_pk),
         "invalid key format"},
        {"short ed25519 key", "ssh-ed25519 " + b64(wire("ssh-ed25519") + wire(ed_pk.substr(1))), "invalid key format"},
        {"trailing bytes", "ssh-ed25519 " + b64(ed_blob + wire("")), "invalid key format"},
        {"rsa truncated", "ssh-rsa " + b64(rsa_blob.substr(0, rsa_blob.size() - 1)), "invalid key format"},
        {"rsa without modulus", "ssh-rsa " + b64(wire("ssh-rsa") + wire("\x03")), "invalid key format"},
        {"negative modulus", "ssh-rsa " + b64(wire("ssh-rsa") + wire("\x03") + wire("\x80\x01")),
         "invalid key format"},
        {"dsa missing y", "ssh-dss " + b64(wire("ssh-dss") + wire("\x01") + wire("\x01") + wire("\x01")),
         "invalid key format"},
        {"type field differs from blob", "ssh-rsa " + ed_file[1], "invalid key format"},
        {"unknown type", "ssh-foo " + b64(wire("ssh-foo") + wire("x")), "unsupported keytype: ssh-foo"},
        {"certificate type", "ssh-ed25519-cert-v01@openssh.com " + b64(wire("ssh-ed25519-cert-v01@openssh.com")),
         "unsupported keytype: ssh-ed25519-cert-v01@openssh.com"},
        {"type name not UTF-8", "ssh-\xff " + b64(wire("ssh-\xff") + wire(ed_pk)), "invalid UTF-8"},
        {"unknown curve", "ecdsa-sha2-nistp384 " + b64(wire("ecdsa-sha2-nistp384") + wire("nistp999") + wire(ec[2])),
         "unsupported curve: nistp999"},
        {"curve differs from type",
         "ecdsa-sha2-nistp256 " + b64(wire("ecdsa-sha2-nistp256") + wire("nistp384") + wire(ec[2])),
         "invalid key format"},
        {"security key on another curve",
         "sk-ecdsa-sha2-nistp256@openssh.com " +
             b64(wire("sk-ecdsa-sha2-nistp256@openssh.com") + wire("nistp384") + wire(ec[2]) + wire("ssh:")),
         "invalid key format"},
        {"ecdsa without point", "ecdsa-sha2-nistp384 " + b64(wire("ecdsa-sha2-nistp384") + wire("nistp384")),
         "invalid key format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_ssh_public_key(c.text);
        // Stops the test here on an accepted key, since there would be no error to read below.
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().text, c.error);
        // Formatting the error must give the bare message, with nothing added around it.
        EXPECT_EQ(fmt::format("{}", parsed.error()), c.error);
    }
}

}  // namespace
