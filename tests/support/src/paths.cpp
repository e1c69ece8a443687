// Source-tree locations, fixed at build time.
#include "testsupport/paths.hpp"

namespace testsupport {

std::filesystem::path source_dir() { return LDAPSSH_SOURCE_DIR; }

std::filesystem::path ldapserver_script() { return source_dir() / "tests/server/ldapserver"; }

std::filesystem::path fixture(std::string_view name) { return source_dir() / "tests/fixtures" / name; }

}  // namespace testsupport
