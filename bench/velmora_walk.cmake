# velmora's key-owner walk against the same searches made with OpenLDAP's C library;
# driven by bench/velmora_walk_bench.sh.
find_library(LDAPSSH_LIBLDAP NAMES ldap)
find_library(LDAPSSH_LIBLBER NAMES lber)
if(LDAPSSH_LIBLDAP AND LDAPSSH_LIBLBER)
  add_executable(velmora_walk_reference ${CMAKE_CURRENT_LIST_DIR}/velmora_walk_reference.c)
  target_link_libraries(velmora_walk_reference PRIVATE ${LDAPSSH_LIBLDAP} ${LDAPSSH_LIBLBER})
endif()
