# Our LDAP client against OpenLDAP's own C library on the same searches; driven by
# bench/ldap_client_bench.sh.
add_executable(ldap_client_bench ${CMAKE_CURRENT_LIST_DIR}/ldap_client_bench.cpp)
target_link_libraries(ldap_client_bench PRIVATE dirlink::dirlink asio_standalone ldapssh_warnings)

find_library(LDAPSSH_LIBLDAP NAMES ldap)
find_library(LDAPSSH_LIBLBER NAMES lber)
if(LDAPSSH_LIBLDAP AND LDAPSSH_LIBLBER)
  add_executable(ldap_client_reference ${CMAKE_CURRENT_LIST_DIR}/ldap_client_reference.c)
  target_link_libraries(ldap_client_reference PRIVATE ${LDAPSSH_LIBLDAP} ${LDAPSSH_LIBLBER})
endif()
