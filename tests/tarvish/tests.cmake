# End-to-end tests of the built tarvish against a private slapd; generated files are
# checked with the installed ssh.
if(TARGET tarvish)
  ldapssh_add_test(NAME tarvish_e2e_test LABEL e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tarvish_e2e_test.cpp
    LIBS testsupport::testsupport)
  target_compile_definitions(tarvish_e2e_test PRIVATE
    TARVISH_PROGRAM="$<TARGET_FILE:tarvish>"
    TARVISH_FIXTURES="${CMAKE_CURRENT_LIST_DIR}")
  add_dependencies(tarvish_e2e_test tarvish)
endif()
