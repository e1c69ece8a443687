// OpenSSH version numbers as given on the command line and as fixed minimum versions:
// reading, a total order for comparing them, and the printed form.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace common {

// A parsed version number: [epoch ":"] part *("." part) ["-" release] ["+" metadata].
//
// Accepted texts (anything else is refused by `parse`):
// - epoch: one or more decimal digits;
// - parts: runs of ASCII letters and digits; every part but the last is a plain number;
//   the last is a number ("7"), number-letters-number ("2p1"), number-letters ("2a"),
//   or any other run that begins with a letter ("beta");
// - release: one or more runs of ASCII letters and digits separated by ".";
// - metadata: one or more ASCII letters, digits, "." or "-".
// Refused on purpose, because no reading of them keeps the comparison a total order:
// non-numeric parts before the last ("7.2p1.1": "2p1" equals "2p9" there but not as a
// last part) and last parts that begin with a digit but are none of the three numbered
// shapes ("2p1a": read by its leading number against "8.0.0" but as text below every
// number elsewhere).
class OpenSshVersion {
public:
    // Returns nothing unless the whole text is a version number as described above.
    [[nodiscard]] static std::optional<OpenSshVersion> parse(std::string_view text);

    // Epochs (missing = 0), then the parts, then the release; metadata is ignored.
    // Numbers compare by value, so "7.02" equals "7.2".
    friend std::strong_ordering operator<=>(const OpenSshVersion& a, const OpenSshVersion& b);
    friend bool operator==(const OpenSshVersion& a, const OpenSshVersion& b) {
        return (a <=> b) == 0;
    }

    // The text as it was read.
    [[nodiscard]] std::string to_string() const;

private:
    OpenSshVersion() = default;

    std::optional<std::string> epoch_;
    std::vector<std::string> parts_;
    std::optional<std::vector<std::string>> release_;
    std::optional<std::string> metadata_;
};

[[nodiscard]] inline std::string to_string(const OpenSshVersion& v) { return v.to_string(); }

}  // namespace common

template <>
struct fmt::formatter<common::OpenSshVersion> : fmt::formatter<std::string_view> {
    auto format(const common::OpenSshVersion& v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
    }
};
