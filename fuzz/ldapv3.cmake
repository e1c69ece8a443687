# Fuzz targets of the LDAP client's parsers of outside input: server responses and filters.
ldapssh_add_fuzzer(NAME fuzz_ldap_message SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_ldap_message.cpp LIBS ldapv3::ldapv3)
ldapssh_add_fuzzer(NAME fuzz_filter SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_filter.cpp LIBS ldapv3::ldapv3)
