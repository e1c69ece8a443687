// Reading, ordering and printing of OpenSSH version numbers.
#include "common/openssh_version.hpp"

#include <algorithm>

namespace common {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_digit(c) || is_letter(c); }

bool all_digits(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, is_digit);
}

std::size_t count_prefix(std::string_view s, bool (*pred)(char)) {
    std::size_t n = 0;
    while (n < s.size() && pred(s[n])) {
        ++n;
    }
    return n;
}

// Numbers may be longer than any machine integer, so compare them as digit strings.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) {
        return a.size() <=> b.size();
    }
    return a <=> b;
}

// Splits on "." into non-empty runs of ASCII letters and digits; nothing on failure.
std::optional<std::vector<std::string>> split_runs(std::string_view s) {
    std::vector<std::string> runs;
    while (true) {
        const auto dot = s.find('.');
        const auto run = s.substr(0, dot);
        if (run.empty() || !std::ranges::all_of(run, is_alnum)) {
            return std::nullopt;
        }
        runs.emplace_back(run);
        if (dot == std::string_view::npos) {
            return runs;
        }
        s.remove_prefix(dot + 1);
    }
}

// One position of a version in comparison order: a plain number, a number with letters
// ("2p1", "2a"), or text that begins with a letter.
struct Token {
    enum class Kind { text, lettered, number };
    Kind kind;
    std::string_view lead;     // the leading number, unless text
    std::string_view letters;  // lettered only
    std::optional<std::string_view> tail;  // lettered only: the number after the letters
    std::string_view text;     // text only
};

// Classifies a last part; nothing for a shape that is refused.
std::optional<Token> classify_last(std::string_view part) {
    const auto lead = count_prefix(part, is_digit);
    if (lead == 0) {
        return Token{.kind = Token::Kind::text, .lead = {}, .letters = {}, .tail = {}, .text = part};
    }
    if (lead == part.size()) {
        return Token{.kind = Token::Kind::number, .lead = part, .letters = {}, .tail = {}, .text = {}};
    }
    const auto rest = part.substr(lead);
    const auto letters = count_prefix(rest, is_letter);
    const auto tail = rest.substr(letters);
    if (letters == 0 || (!tail.empty() && !all_digits(tail))) {
        return std::nullopt;
    }
    return Token{.kind = Token::Kind::lettered,
                 .lead = part.substr(0, lead),
                 .letters = rest.substr(0, letters),
                 .tail = tail.empty() ? std::nullopt : std::optional(tail),
                 .text = {}};
}

// Last-part rule; plain numbers before the last part are tokens of kind number, which
// makes the whole comparison one lexicographic order over tokens.
std::strong_ordering compare_tokens(const Token& a, const Token& b) {
    const bool a_text = a.kind == Token::Kind::text;
    const bool b_text = b.kind == Token::Kind::text;
    if (a_text || b_text) {
        if (a_text && b_text) {
            return a.text <=> b.text;
        }
        return a_text ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (const auto c = compare_numbers(a.lead, b.lead); c != 0) {
        return c;
    }
    // 7.7p1 < 7.7: the plain number is the greater.
    if (a.kind != b.kind) {
        return a.kind == Token::Kind::number ? std::strong_ordering::greater
                                             : std::strong_ordering::less;
    }
    if (a.kind == Token::Kind::number) {
        return std::strong_ordering::equal;
    }
    if (const auto c = a.letters <=> b.letters; c != 0) {
        return c;
    }
    // "2a" sorts just below every "2aN"; calling them equal would make equality
    // intransitive ("2a1" == "2a" == "2a2").
    if (a.tail.has_value() != b.tail.has_value()) {
        return a.tail.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    return a.tail ? compare_numbers(*a.tail, *b.tail) : std::strong_ordering::equal;
}

std::vector<Token> tokens(const std::vector<std::string>& parts) {
    std::vector<Token> out;
    out.reserve(parts.size());
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        out.push_back(Token{.kind = Token::Kind::number, .lead = parts[i], .letters = {}, .tail = {}, .text = {}});
    }
    // parse() guarantees a valid last part.
    out.push_back(*classify_last(parts.back()));
    return out;
}

std::strong_ordering compare_release_parts(std::string_view a, std::string_view b) {
    const bool a_num = all_digits(a);
    const bool b_num = all_digits(b);
    if (a_num && b_num) {
        return compare_numbers(a, b);
    }
    if (a_num != b_num) {
        return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return a <=> b;
}

template <class Elem, class Cmp>
std::strong_ordering lexicographic(const std::vector<Elem>& a, const std::vector<Elem>& b, Cmp cmp) {
    const auto n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (const auto c = cmp(a[i], b[i]); c != 0) {
            return c;
        }
    }
    return a.size() <=> b.size();
}

}  // namespace

std::optional<OpenSshVersion> OpenSshVersion::parse(std::string_view text) {
    OpenSshVersion v;

    const auto epoch_digits = count_prefix(text, is_digit);
    if (epoch_digits > 0 && epoch_digits < text.size() && text[epoch_digits] == ':') {
        v.epoch_ = std::string(text.substr(0, epoch_digits));
        text.remove_prefix(epoch_digits + 1);
    }

    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        const auto meta = text.substr(plus + 1);
        const auto meta_char = [](char c) { return is_alnum(c) || c == '.' || c == '-'; };
        if (meta.empty() || !std::ranges::all_of(meta, meta_char)) {
            return std::nullopt;
        }
        v.metadata_ = std::string(meta);
        text = text.substr(0, plus);
    }

    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        v.release_ = split_runs(text.substr(dash + 1));
        if (!v.release_) {
            return std::nullopt;
        }
        text = text.substr(0, dash);
    }

    auto parts = split_runs(text);
    if (!parts) {
        return std::nullopt;
    }
    if (!std::all_of(parts->begin(), parts->end() - 1, [](const std::string& p) { return all_digits(p); })) {
        return std::nullopt;
    }
    if (!classify_last(parts->back())) {
        return std::nullopt;
    }
    v.parts_ = std::move(*parts);
    return v;
}

std::strong_ordering operator<=>(const OpenSshVersion& a, const OpenSshVersion& b) {
    if (const auto c = compare_numbers(a.epoch_.value_or("0"), b.epoch_.value_or("0")); c != 0) {
        return c;
    }
    // Parts before the last are plain numbers, so one position-by-position comparison,
    // a prefix being the smaller, also orders versions of unequal length (7 < 7.2p1,
    // 7.2 < 7.2.1, 7.9p1 < 8) and reads 8.0.0 against 8.0p1 number by number.
    if (const auto c = lexicographic(tokens(a.parts_), tokens(b.parts_), compare_tokens); c != 0) {
        return c;
    }
    if (a.release_.has_value() != b.release_.has_value()) {
        return a.release_.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (!a.release_) {
        return std::strong_ordering::equal;
    }
    return lexicographic(*a.release_, *b.release_, [](const std::string& x, const std::string& y) {
        return compare_release_parts(x, y);
    });
}

std::string OpenSshVersion::to_string() const {
    std::string out;
    if (epoch_) {
        out += *epoch_;
        out += ':';
    }
    const auto join = [&out](const std::vector<std::string>& runs) {
        for (std::size_t i = 0; i < runs.size(); ++i) {
            if (i > 0) {
                out += '.';
            }
            out += runs[i];
        }
    };
    join(parts_);
    if (release_) {
        out += '-';
        join(*release_);
    }
    if (metadata_) {
        out += '+';
        out += *metadata_;
    }
    return out;
}

}  // namespace common
