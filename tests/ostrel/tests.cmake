# End-to-end tests of ostrel: the built program against a private slapd, and its output
# checked with ssh and ssh-keygen against a private sshd.
if(TARGET ostrel)
  ldapssh_add_test(NAME ostrel_e2e_test LABEL e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ostrel_test.cpp
    LIBS testsupport::testsupport fmt::fmt)
  target_compile_definitions(ostrel_e2e_test PRIVATE
    OSTREL_PATH="$<TARGET_FILE:ostrel>"
    OSTREL_FIXTURES="${CMAKE_CURRENT_LIST_DIR}")
  add_dependencies(ostrel_e2e_test ostrel)
endif()
