// The OpenSSH public-key parser: one key text (optionally behind authorized_keys options)
// into the values the directory stores for it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velmora {

// The values computed from one parsed key.
struct ParsedSshKey {
    std::string fingerprint;  // MD5 of the re-encoded blob, "aa:bb:..." (47 characters)
    std::string key_size;     // bits, decimal
    std::string key_type;     // type name of the parsed key
    std::string key_content;  // base64 of the re-encoded blob, padded, one line
    std::optional<std::string> key_comment;

    friend bool operator==(const ParsedSshKey&, const ParsedSshKey&) = default;
};

// Why a key text is not one public key; `text` is what users see.
struct KeyParseError {
    std::string text;

    friend bool operator==(const KeyParseError&, const KeyParseError&) = default;
};

// Reads `text`: surrounding whitespace ignored; an optional options field (tried only when
// the text does not read as a key on its own; then the first reading's error is the one
// returned); type name, one whitespace character, base64 blob, optional comment. The blob
// must hold exactly the fields of its type, nothing more.
[[nodiscard]] std::expected<ParsedSshKey, KeyParseError> parse_ssh_public_key(std::string_view text);

}  // namespace velmora

template <>
struct fmt::formatter<velmora::KeyParseError> : fmt::formatter<std::string_view> {
    auto format(const velmora::KeyParseError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text, ctx);
    }
};
