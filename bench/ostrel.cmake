# ostrel against the same searches made with OpenLDAP's C library; driven by
# bench/ostrel_bench.sh.
find_library(LDAPSSH_OSTREL_LIBLDAP NAMES ldap)
find_library(LDAPSSH_OSTREL_LIBLBER NAMES lber)
if(LDAPSSH_OSTREL_LIBLDAP AND LDAPSSH_OSTREL_LIBLBER)
  add_executable(ostrel_reference ${CMAKE_CURRENT_LIST_DIR}/ostrel_reference.c)
  target_link_libraries(ostrel_reference PRIVATE ${LDAPSSH_OSTREL_LIBLDAP} ${LDAPSSH_OSTREL_LIBLBER})
endif()
