# Tests of the harness itself: against a real slapd and sshd, and its text helpers.
ldapssh_add_test(NAME testsupport_test LABEL server
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_server_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/run_program_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ssh_server_test.cpp
  LIBS testsupport::testsupport)
ldapssh_add_test(NAME testsupport_text_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp
  LIBS testsupport::testsupport)
