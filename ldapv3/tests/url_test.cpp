// LDAP URLs: the accepted schemes, hosts, ports and socket paths, and the rejected texts.
#include "ldapv3/url.hpp"

#include <gtest/gtest.h>

namespace ldapv3 {
namespace {

using Scheme = LdapUrl::Scheme;

TEST(ParseUrl, AcceptedForms) {
  const struct {
    const char* input;
    Scheme scheme;
    const char* host;
    std::uint16_t port;
    // Filled for ldapi alone, where the host is empty and the port is 0. The path is
    // percent-decoded, so %2ftmp%2Fa%20b%2Fsock becomes /tmp/a b/sock. An empty one falls back to
    // /run/slapd/ldapi.
    const char* socket_path;
  } cases[] = {
      {"ldap://ldap.example.org", Scheme::ldap, "ldap.example.org", 389, ""},
      {"ldaps://ldap.example.org", Scheme::ldaps, "ldap.example.org", 636, ""},
      {"ldap://h:1389", Scheme::ldap, "h", 1389, ""},
      {"ldaps://127.0.0.1:65535/", Scheme::ldaps, "127.0.0.1", 65535, ""},
      {"ldap://h:", Scheme::ldap, "h", 389, ""},
      {"LDAPS://H", Scheme::ldaps, "H", 636, ""},
      {"ldap://[::1]:3890", Scheme::ldap, "::1", 3890, ""},
      {"ldaps://[2001:db8::1]", Scheme::ldaps, "2001:db8::1", 636, ""},
      {"ldaps://[::ffff:127.0.0.1]/dc=x", Scheme::ldaps, "::ffff:127.0.0.1", 636, ""},
      {"ldap://h/dc=example,dc=org?cn,sn?sub?(cn=x)", Scheme::ldap, "h", 389, ""},
      {"ldap://h/??sub?(labeledURI=ldap://g)", Scheme::ldap, "h", 389, ""},
      {"ldap://h:1/?cn", Scheme::ldap, "h", 1, ""},
      {"ldapi://%2Frun%2Fslapd%2Fldapi", Scheme::ldapi, "", 0, "/run/slapd/ldapi"},
      {"ldapi://%2ftmp%2Fa%20b%2Fsock/", Scheme::ldapi, "", 0, "/tmp/a b/sock"},
      {"ldapi:///", Scheme::ldapi, "", 0, "/run/slapd/ldapi"},
      {"ldapi://", Scheme::ldapi, "", 0, "/run/slapd/ldapi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    // Ends the test before the fields of a failed result are read.
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->socket_path, c.socket_path);
  }
}

TEST(ParseUrl, RejectedForms) {
  // A space or tab followed by another scheme is reported as several URLs, even if that scheme is
  // http, while "h g" is just a bad host character. Digits that are too large are "out of range",
  // however many there are, whereas a sign, letter or second colon makes the port "invalid". A
  // decoded %00 is refused because a socket path is handed to the system as a C string and would
  // end there.
  const struct {
    const char* input;
    // The message quotes the whole input, so a user can see which configured text was refused.
    const char* error;
  } cases[] = {
      {"", "invalid LDAP URL '': expected \"scheme://\""},
      {"ldap.example.org", "invalid LDAP URL 'ldap.example.org': expected \"scheme://\""},
      {"ldap:/h", "invalid LDAP URL 'ldap:/h': expected \"scheme://\""},
      {"http://h", "invalid LDAP URL 'http://h': unsupported scheme 'http'"},
      {"cldap://h", "invalid LDAP URL 'cldap://h': unsupported scheme 'cldap'"},
      {"ldap://", "invalid LDAP URL 'ldap://': no host"},
      {"ldap:///dc=x", "invalid LDAP URL 'ldap:///dc=x': no host"},
      {"ldap://:389", "invalid LDAP URL 'ldap://:389': no host"},
      {"ldap://h:0", "invalid LDAP URL 'ldap://h:0': port 0"},
      {"ldap://h:65536", "invalid LDAP URL 'ldap://h:65536': port '65536' out of range"},
      {"ldap://h:99999999999999999999", "invalid LDAP URL 'ldap://h:99999999999999999999': port '99999999999999999999' out of range"},
      {"ldap://h:-1", "invalid LDAP URL 'ldap://h:-1': invalid port '-1'"},
      {"ldap://h:38a", "invalid LDAP URL 'ldap://h:38a': invalid port '38a'"},
      {"ldap://h:389:1", "invalid LDAP URL 'ldap://h:389:1': invalid port '389:1'"},
      {"ldap://h?cn", "invalid LDAP URL 'ldap://h?cn': expected '/' before the query"},
      {"ldap://a b", "invalid LDAP URL 'ldap://a b': invalid character ' ' in the host"},
      {"ldap://h g", "invalid LDAP URL 'ldap://h g': invalid character ' ' in the host"},
      // A list of URLs, as ldap.conf's URI may hold: the connection takes one.
      {"ldap://h ldap://g", "invalid LDAP URL 'ldap://h ldap://g': expected one URL, found several"},
      {"ldaps://a:636 ldap://b", "invalid LDAP URL 'ldaps://a:636 ldap://b': expected one URL, found several"},
      {"ldap://a/ ldap://b", "invalid LDAP URL 'ldap://a/ ldap://b': expected one URL, found several"},
      {"ldapi://%2Fs\tldap://b", "invalid LDAP URL 'ldapi://%2Fs\tldap://b': expected one URL, found several"},
      {"ldap://a  http://b", "invalid LDAP URL 'ldap://a  http://b': expected one URL, found several"},
      {"ldap://user@h", "invalid LDAP URL 'ldap://user@h': invalid character '@' in the host"},
      {"ldap://[::1", "invalid LDAP URL 'ldap://[::1': expected ']' after the IPv6 address"},
      {"ldap://[]", "invalid LDAP URL 'ldap://[]': invalid IPv6 address"},
      {"ldap://[h]", "invalid LDAP URL 'ldap://[h]': invalid IPv6 address"},
      {"ldap://[::1]x", "invalid LDAP URL 'ldap://[::1]x': expected ':' or '/' after the IPv6 address"},
      {"ldapi://%2", "invalid LDAP URL 'ldapi://%2': expected two hex digits after '%'"},
      {"ldapi://%zz", "invalid LDAP URL 'ldapi://%zz': expected two hex digits after '%'"},
      {"ldapi://%2Fa%00", "invalid LDAP URL 'ldapi://%2Fa%00': NUL in the socket path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    // There is no tree to print on failure here. The trace above names the input that was wrongly
    // accepted.
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().kind(), Error::Kind::url);
    // The text is compared in full, so a change of wording in the parser has to be made in this
    // table as well.
    EXPECT_EQ(url.error().message(), c.error);
  }
}

}  // namespace
}  // namespace ldapv3
