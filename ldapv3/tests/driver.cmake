# The connection driver's tests against a scripted fake LDAP server on loopback.
ldapssh_add_test(NAME ldapv3_connection_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/connection_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_server.cpp
  LIBS ldapv3::ldapv3)
# A driver that hangs must fail the run, not stall it.
set_tests_properties(ldapv3_connection_test PROPERTIES TIMEOUT 120)
