# velmora ldapify end to end: the built program, its LDIF added to a real slapd and read
# back by `velmora generate`.
ldapssh_add_test(NAME velmora_ldapify_e2e LABEL e2e
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ldapify_e2e_test.cpp
  LIBS testsupport::testsupport fmt::fmt)
target_compile_definitions(velmora_ldapify_e2e PRIVATE
  VELMORA_PROGRAM="$<TARGET_FILE:velmora>"
  LDAPIFY_FIXTURE_DIR="${CMAKE_CURRENT_LIST_DIR}")
add_dependencies(velmora_ldapify_e2e velmora)
