// Where the harness finds its own files in the source tree.
#pragma once

#include <filesystem>
#include <string_view>

namespace testsupport {

// The top of the source tree this library was built from.
std::filesystem::path source_dir();

// tests/server/ldapserver.
std::filesystem::path ldapserver_script();

// tests/fixtures/NAME, e.g. fixture("sample.ldif").
std::filesystem::path fixture(std::string_view name);

}  // namespace testsupport
