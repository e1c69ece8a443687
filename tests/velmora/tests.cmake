# End-to-end runs of `velmora generate` against the test directory server and a real sshd.
if(TARGET velmora)
  ldapssh_add_test(NAME velmora_generate_e2e_test LABEL e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/generate_test.cpp
    LIBS testsupport::testsupport fmt::fmt)
  target_compile_definitions(velmora_generate_e2e_test PRIVATE
    VELMORA_PROGRAM="$<TARGET_FILE:velmora>"
    GENERATE_FIXTURE="${CMAKE_CURRENT_LIST_DIR}/generate.ldif")
  add_dependencies(velmora_generate_e2e_test velmora)
endif()
