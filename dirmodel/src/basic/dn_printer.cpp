// The text form of distinguished names, escaped so that the parser reads it back as an
// equal DN and so that it can go into a DN template as it is.
#include <string>
#include <string_view>
#include <variant>

#include "basic/utf8.hpp"
#include "dirmodel/dn.hpp"

namespace dirmodel {
namespace {

constexpr std::string_view kMustEscape = ",+\"\\<>;";

// True for a value of ASCII characters that print as they are: none of kMustEscape, no
// NUL, no "#" or blank first and no blank last.
bool prints_as_is(std::string_view text) {
  if (text.empty()) return true;
  if (text.front() == '#' || text.front() == ' ' || text.back() == ' ') return false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || u == 0 || c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';') {
      return false;
    }
  }
  return true;
}

void append_value(std::string& out, const std::vector<std::uint8_t>& bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (prints_as_is(text)) {
    out.append(text);
    return;
  }
  if (!detail::is_valid_utf8(text)) {
    // Only the hex form can carry bytes that are not text.
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('#');
    for (std::uint8_t b : bytes) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
    return;
  }
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = detail::decode_at(text, pos);
    const bool first = pos == 0;
    const bool last = pos + d.len == text.size();
    if (d.cp == '#' && first) {
      out.append("\\23");  // a leading "#" would start the hex form
    } else if (d.cp == U'\0') {
      out.append("\\00");
    } else if (d.cp == ' ' && (first || last)) {
      out.append("\\ ");
    } else {
      if (d.cp < 0x80 && kMustEscape.find(static_cast<char>(d.cp)) != std::string_view::npos) out.push_back('\\');
      out.append(text.substr(pos, d.len));
    }
    pos += d.len;
  }
}

void append_type(std::string& out, const KeyStringOrOID& type) {
  if (const auto* key = std::get_if<KeyString>(&type.value)) {
    out.append(key->text);
  } else {
    out.append(to_string(std::get<ObjectIdentifier>(type.value)));
  }
}

void append_rdn(std::string& out, const RelativeDistinguishedName& rdn) {
  for (std::size_t i = 0; i < rdn.attributes.size(); ++i) {
    if (i != 0) out.push_back('+');
    append_type(out, rdn.attributes[i].first);
    out.push_back('=');
    append_value(out, rdn.attributes[i].second);
  }
}

}  // namespace

std::string to_string(const KeyStringOrOID& type) {
  std::string out;
  append_type(out, type);
  return out;
}

std::string to_string(const RelativeDistinguishedName& rdn) {
  std::string out;
  append_rdn(out, rdn);
  return out;
}

std::string to_string(const DistinguishedName& dn) {
  std::string out;
  // The text without escapes, to allocate once in the usual case.
  std::size_t size = dn.rdns.size();
  for (const auto& rdn : dn.rdns) {
    for (const auto& [type, value] : rdn.attributes) size += 2 + value.size() + 4;
  }
  out.reserve(size);
  for (std::size_t i = 0; i < dn.rdns.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_rdn(out, dn.rdns[i]);
  }
  return out;
}

}  // namespace dirmodel
