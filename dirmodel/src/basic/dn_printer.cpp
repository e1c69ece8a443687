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

void append_value(std::string& out, const std::vector<std::uint8_t>& bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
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
  for (std::size_t i = 0; i < dn.rdns.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_rdn(out, dn.rdns[i]);
  }
  return out;
}

}  // namespace dirmodel
