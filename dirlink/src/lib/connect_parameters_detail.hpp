// The configuration reader with its inputs made explicit, so that tests can point it at
// their own files and at "no home directory".
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "dirlink/connect_parameters.hpp"

namespace dirlink::detail {

struct OpenLdapConfigPaths {
  std::optional<std::filesystem::path> home;  // none: no file is read at all
  std::filesystem::path ldap_conf;            // used when its metadata can be read
  std::filesystem::path ldap_conf_fallback;   // otherwise this one, if it can be
};

// HOME when set and not empty, else the account entry of the real user ID when its home
// directory is not empty.
std::optional<std::filesystem::path> home_directory();

std::expected<std::reference_wrapper<ConnectParametersBuilder>, OpenLdapConnectParameterError>
openldap_connect_parameters(ConnectParametersBuilder& builder, const OpenLdapConfigPaths& paths);

// Lines without their line feed (and a carriage return just before it); a final line feed
// opens no empty line, and a carriage return at the very end without one stays.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace dirlink::detail
