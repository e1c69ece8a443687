# velmora ldapify: the unit test of its own code, and the built program end to end,
# its LDIF loaded into a real slapd and read back by `velmora generate`.
if(TARGET velmora_lib)
  ldapssh_add_test(NAME velmora_ldapify_test LABEL unit
    SOURCES ${PROJECT_SOURCE_DIR}/src/bin/velmora/tests/ldapify_test.cpp
    LIBS velmora_lib testsupport::testsupport)
endif()

if(TARGET velmora)
  ldapssh_add_test(NAME velmora_ldapify_e2e LABEL e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ldapify_e2e_test.cpp
    LIBS testsupport::testsupport fmt::fmt)
  target_compile_definitions(velmora_ldapify_e2e PRIVATE
    VELMORA_PROGRAM="$<TARGET_FILE:velmora>"
    LDAPIFY_FIXTURE_DIR="${CMAKE_CURRENT_LIST_DIR}")
  add_dependencies(velmora_ldapify_e2e velmora)
endif()
