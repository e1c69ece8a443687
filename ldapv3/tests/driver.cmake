# The connection driver's tests against a scripted fake LDAP server on loopback.
ldapssh_add_test(NAME ldapv3_connection_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/connection_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fake_server.cpp
  LIBS ldapv3::ldapv3)
