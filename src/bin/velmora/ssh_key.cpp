// The OpenSSH public-key parser: text form, SSH wire-format blob, size, MD5 fingerprint.
#include "ssh_key.hpp"

#include "common/base64.hpp"
#include "ldapv3/utf8.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Turns the text of one OpenSSH public key into its type, size, MD5 fingerprint, base64 content
// and comment. parse_ssh_public_key trims the text and lets read_key split it into fields, decode
// the base64 and pass the bytes to parse_blob. That walks the wire format with BlobReader and
// writes every accepted field into a new blob. Fingerprint and stored content both come from this
// rebuilt blob, not from the input bytes, so they agree with each other. When the plain reading
// fails, the text is read once more behind a leading options field.
KeyParseError invalid_format() { return KeyParseError{"invalid key format"}; }

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Gives npos when there is no whitespace. read_key treats that as an error after the type name,
// but as "no comment" after the base64.
std::size_t find_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (is_space(s[i])) {
            return i;
        }
    }
    return std::string_view::npos;
}

// The position of a character is its 6-bit value, so the order matters: 'A' is 0 and '/' is 63.
constexpr std::string_view base64_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for '=' too, so decode_base64 has to let padding through separately.
int base64_value(char c) {
    const auto pos = base64_alphabet.find(c);
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// Standard alphabet with "=" padding, strict: the blob is encoded again anyway, so a
// sloppy encoding would silently become a different stored text.
std::expected<Bytes, std::string> decode_base64(std::string_view s) {
    // This pass lets '=' through wherever it stands; the checks below settle its position.
    // Afterwards base64_value cannot return -1 for the data characters.
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '=' && base64_value(s[i]) < 0) {
            return std::unexpected(
                fmt::format("byte {} at offset {} is not in the base64 alphabet", static_cast<unsigned char>(s[i]), i));
        }
    }
    // The data ends at the first '='; from there on only padding may follow, two characters at
    // most.
    const auto data_len = s.find('=') == std::string_view::npos ? s.size() : s.find('=');
    const auto pad = s.size() - data_len;
    if (s.find_first_not_of('=', data_len) != std::string_view::npos || pad > 2) {
        return std::unexpected(std::string("the \"=\" padding is misplaced or missing"));
    }
    // A lone leftover character carries 6 bits, less than a byte: 5 characters give 30 bits, which
    // is 3 bytes and 6 bits over.
    if (data_len % 4 == 1) {
        return std::unexpected(fmt::format("{} base64 characters cannot encode whole bytes", data_len));
    }
    // Padding is mandatory: "QQ==" passes, "QQ" does not.
    if (s.size() % 4 != 0 || (pad > 0 && data_len % 4 == 0)) {
        return std::unexpected(std::string("the \"=\" padding is misplaced or missing"));
    }

    Bytes out;
    // Four characters give 3 bytes, and a leftover of 2 or 3 characters gives 1 or 2 more.
    out.reserve(data_len / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_len; ++i) {
        // For "QQ==" each Q is 16. The first leaves acc 16 with 6 bits; the second makes it 1040
        // with 12 bits, so 1040 >> 4 = 65 is written and the 4 low bits, all zero, remain.
        acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(s[i]));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Drops the bits already written. This keeps acc small and leaves only unused bits for
            // the check after the loop.
            acc &= (1u << bits) - 1;
        }
    }
    // "QR==" would decode to the same byte as "QQ==" but leaves acc at 1, so it is refused. A
    // nonzero acc implies at least one data character, so data_len - 1 cannot wrap.
    if (acc != 0) {
        return std::unexpected(fmt::format("the last character (byte {} at offset {}) has bits set beyond the data",
                                           static_cast<unsigned char>(s[data_len - 1]), data_len - 1));
    }
    return out;
}

// RFC 4253 "string" fields; a length is checked against what remains before anything is read.
class BlobReader {
public:
    explicit BlobReader(ByteView blob) : rest_(blob) {}

    // Reads a 4-byte big-endian length and that many bytes: 00 00 00 07 followed by "ssh-rsa"
    // yields 7 bytes and advances by 11. On failure the position stays where it was.
    std::optional<ByteView> string() {
        if (rest_.size() < 4) {
            return std::nullopt;
        }
        const std::uint32_t len = (std::uint32_t{rest_[0]} << 24) | (std::uint32_t{rest_[1]} << 16) |
                                  (std::uint32_t{rest_[2]} << 8) | rest_[3];
        // Subtracting on this side cannot wrap, because at least 4 bytes are known to remain.
        if (rest_.size() - 4 < len) {
            return std::nullopt;
        }
        const auto out = rest_.subspan(4, len);
        rest_ = rest_.subspan(4 + len);
        return out;
    }

    // The magnitude of a non-negative mpint, without leading zero bytes.
    std::optional<ByteView> mpint() {
        auto s = string();
        // A set high bit in the first byte means a negative number. The test must come before the
        // zeros are stripped, since 00 80 is a valid 128 but would look negative as 80.
        if (!s || (!s->empty() && ((*s)[0] & 0x80) != 0)) {
            return std::nullopt;
        }
        while (!s->empty() && (*s)[0] == 0) {
            *s = s->subspan(1);
        }
        return s;
    }

    bool at_end() const { return rest_.empty(); }

private:
    // A view, not a copy: the bytes given to the constructor must outlive the reader and the
    // fields it returned.
    ByteView rest_;
};

// Writes the layout that BlobReader::string reads, the length in big-endian order.
void put_string(Bytes& out, ByteView s) {
    const auto len = static_cast<std::uint32_t>(s.size());
    out.push_back(static_cast<std::uint8_t>(len >> 24));
    out.push_back(static_cast<std::uint8_t>(len >> 16));
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
    out.insert(out.end(), s.begin(), s.end());
}

void put_string(Bytes& out, std::string_view s) {
    put_string(out, ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// A sign byte exactly when the high bit of the first byte is set.
void put_mpint(Bytes& out, ByteView magnitude) {
    // The magnitude 80 is written as 00 80 with length 2, while 7f stays one byte. As mpint has
    // stripped the leading zeros, a number padded in the input comes out in its shortest form.
    if (!magnitude.empty() && (magnitude[0] & 0x80) != 0) {
        Bytes signed_form{0};
        signed_form.insert(signed_form.end(), magnitude.begin(), magnitude.end());
        put_string(out, signed_form);
    } else {
        put_string(out, magnitude);
    }
}

// Only a view of the same bytes; it is valid no longer than they are.
std::string_view as_text(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Selects the fields that follow the type name in the blob. The sk_ forms share a case with their
// plain forms and then read one more field.
enum class Family { rsa, dss, ed25519, sk_ed25519, ecdsa, sk_ecdsa };

struct KeyType {
    std::string_view name;
    Family family;
    std::string_view curve;  // ECDSA only
    unsigned bits;           // fixed sizes; RSA and DSA are measured
};

constexpr std::array<KeyType, 8> key_types = {{
    {"ssh-rsa", Family::rsa, "", 0},
    {"ssh-dss", Family::dss, "", 0},
    {"ssh-ed25519", Family::ed25519, "", 256},
    {"sk-ssh-ed25519@openssh.com", Family::sk_ed25519, "", 256},
    {"ecdsa-sha2-nistp256", Family::ecdsa, "nistp256", 256},
    {"ecdsa-sha2-nistp384", Family::ecdsa, "nistp384", 384},
    {"ecdsa-sha2-nistp521", Family::ecdsa, "nistp521", 521},
    {"sk-ecdsa-sha2-nistp256@openssh.com", Family::sk_ecdsa, "nistp256", 256},
}};

// Kept apart from key_types so that parse_blob can tell an unknown curve, which is named in the
// error, from a known one that does not fit the key type.
constexpr std::array<std::string_view, 3> known_curves = {"nistp256", "nistp384", "nistp521"};

constexpr std::size_t ed25519_key_bytes = 32;

struct Blob {
    // Points into key_types, which lives as long as the program; never null in a returned Blob.
    const KeyType* type;
    Bytes encoded;
    std::size_t bits;
};

std::expected<Blob, KeyParseError> parse_blob(std::string_view type_field, ByteView raw) {
    BlobReader in(raw);
    const auto name_bytes = in.string();
    if (!name_bytes) {
        return std::unexpected(invalid_format());
    }
    if (!ldapv3::is_valid_utf8(*name_bytes)) {
        return std::unexpected(KeyParseError{"invalid UTF-8"});
    }
    const auto name = as_text(*name_bytes);
    // The type is stated twice, in the text and inside the blob, and the two must agree.
    if (name != type_field) {
        return std::unexpected(invalid_format());
    }
    const KeyType* type = nullptr;
    for (const auto& t : key_types) {
        if (t.name == name) {
            type = &t;
        }
    }
    if (type == nullptr) {
        return std::unexpected(KeyParseError{fmt::format("unsupported keytype: {}", name)});
    }

    // Starts with the fixed size from the table; the RSA and DSA cases replace their 0 below.
    Blob blob{type, {}, type->bits};
    auto& out = blob.encoded;
    put_string(out, type->name);
    switch (type->family) {
        case Family::rsa: {
            // The exponent precedes the modulus on the wire. The modulus is read only if the
            // exponent was, so the single test of `n` covers both.
            const auto e = in.mpint();
            const auto n = e ? in.mpint() : std::nullopt;
            if (!n) {
                return std::unexpected(invalid_format());
            }
            put_mpint(out, *e);
            put_mpint(out, *n);
            // Counted in whole bytes without the sign byte: a modulus sent as 257 bytes with a
            // leading 00 measures 256 bytes, which gives 2048.
            blob.bits = 8 * n->size();
            break;
        }
        case Family::dss: {
            std::array<ByteView, 4> pqgy;
            for (auto& field : pqgy) {
                const auto v = in.mpint();
                if (!v) {
                    return std::unexpected(invalid_format());
                }
                field = *v;
                put_mpint(out, field);
            }
            // The size is that of the first of the four numbers.
            blob.bits = 8 * pqgy[0].size();
            break;
        }
        case Family::ed25519:
        case Family::sk_ed25519: {
            const auto pk = in.string();
            if (!pk || pk->size() != ed25519_key_bytes) {
                return std::unexpected(invalid_format());
            }
            put_string(out, *pk);
            break;
        }
        case Family::ecdsa:
        case Family::sk_ecdsa: {
            const auto curve = in.string();
            if (!curve) {
                return std::unexpected(invalid_format());
            }
            bool known = false;
            for (const auto c : known_curves) {
                known = known || c == as_text(*curve);
            }
            if (!known) {
                return std::unexpected(KeyParseError{fmt::format("unsupported curve: {}", as_text(*curve))});
            }
            // A supported curve under the wrong type name, such as nistp384 in an
            // ecdsa-sha2-nistp256 key, is a format error.
            if (as_text(*curve) != type->curve) {
                return std::unexpected(invalid_format());
            }
            const auto point = in.string();
            if (!point) {
                return std::unexpected(invalid_format());
            }
            put_string(out, *curve);
            put_string(out, *point);
            break;
        }
    }
    // Security keys name the relying party after the key itself.
    if (type->family == Family::sk_ed25519 || type->family == Family::sk_ecdsa) {
        const auto application = in.string();
        if (!application) {
            return std::unexpected(invalid_format());
        }
        put_string(out, *application);
    }
    // OpenSSH refuses blobs with bytes after the last field; storing them would keep
    // a key that no server accepts.
    if (!in.at_end()) {
        return std::unexpected(invalid_format());
    }
    return blob;
}

// Lower-case hex pairs joined by colons, without a prefix: 16 digest bytes give 47 characters.
std::expected<std::string, KeyParseError> md5_fingerprint(ByteView blob) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int md_len = 0;
    if (EVP_Digest(blob.data(), blob.size(), md.data(), &md_len, EVP_md5(), nullptr) != 1) {
        // Possible only where the OpenSSL configuration disables MD5.
        std::array<char, 256> reason{};
        ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
        return std::unexpected(KeyParseError{fmt::format("failed computing the MD5 fingerprint: {}", reason.data())});
    }
    std::string out;
    for (unsigned int i = 0; i < md_len; ++i) {
        if (i > 0) {
            out += ':';
        }
        out += fmt::format("{:02x}", md[i]);
    }
    return out;
}

// One reading of an already trimmed text that starts with the type name.
std::expected<ParsedSshKey, KeyParseError> read_key(std::string_view text) {
    const auto type_end = find_space(text);
    if (type_end == std::string_view::npos) {
        return std::unexpected(invalid_format());
    }
    const auto type_field = text.substr(0, type_end);
    // Skips exactly one separator. With two blanks after the type the base64 field is empty and
    // the text is refused.
    const auto rest = text.substr(type_end + 1);
    const auto b64_end = find_space(rest);
    const auto b64 = rest.substr(0, b64_end);
    // Keeps the whitespace that ended the base64, so that a line feed directly behind it is still
    // found by the check below.
    const auto after = b64_end == std::string_view::npos ? std::string_view{} : rest.substr(b64_end);
    if (b64.empty()) {
        return std::unexpected(invalid_format());
    }
    // A line feed here means a second key line: one text holds one key.
    if (after.find('\n') != std::string_view::npos) {
        return std::unexpected(invalid_format());
    }

    const auto raw = decode_base64(b64);
    if (!raw) {
        return std::unexpected(KeyParseError{fmt::format("invalid base64: {}", raw.error())});
    }
    auto blob = parse_blob(type_field, *raw);
    if (!blob) {
        return std::unexpected(std::move(blob.error()));
    }
    auto fingerprint = md5_fingerprint(blob->encoded);
    if (!fingerprint) {
        return std::unexpected(std::move(fingerprint.error()));
    }
    // A comment of nothing but whitespace counts as none.
    const auto comment = trim(after);
    return ParsedSshKey{
        .fingerprint = std::move(*fingerprint),
        .key_size = std::to_string(blob->bits),
        .key_type = std::string(blob->type->name),
        .key_content = common::base64_encode(blob->encoded),
        .key_comment = comment.empty() ? std::nullopt : std::optional<std::string>(comment),
    };
}

// The text after an authorized_keys options field, which ends at the first blank or tab
// outside double quotes; nothing when the field never ends.
std::optional<std::string_view> skip_options(std::string_view text) {
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // An escaped character is passed over, so \" does not end a quoted value. A backslash at
        // the very end moves i past the text and the loop finishes without a result.
        if (c == '\\') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            // For command="a b" ssh-rsa ... the blank inside the quotes is ignored and the one
            // after them ends the field. The result still starts with that blank, which the caller
            // trims.
            return text.substr(i);
        }
    }
    return std::nullopt;
}

}  // namespace

std::expected<ParsedSshKey, KeyParseError> parse_ssh_public_key(std::string_view text) {
    const auto trimmed = trim(text);
    // The plain reading goes first, so a text that already starts with a valid key is not mistaken
    // for one with options.
    auto first = read_key(trimmed);
    if (first) {
        return first;
    }
    if (const auto rest = skip_options(trimmed)) {
        if (auto second = read_key(trim(*rest))) {
            return second;
        }
    }
    // If both readings fail, the first error is reported. For "ssh-rsa !!!" that is the invalid
    // base64, whereas the second reading, starting at "!!!", would only say that the format is
    // invalid.
    return first;
}

}  // namespace velmora
