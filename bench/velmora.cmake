# velmora generate with many explicit key owners against the same key searches made with
# OpenLDAP's C library; driven by bench/velmora_bench.sh.
find_library(LDAPSSH_LIBLDAP NAMES ldap)
find_library(LDAPSSH_LIBLBER NAMES lber)
if(LDAPSSH_LIBLDAP AND LDAPSSH_LIBLBER)
  add_executable(velmora_reference ${CMAKE_CURRENT_LIST_DIR}/velmora_reference.c)
  target_link_libraries(velmora_reference PRIVATE ${LDAPSSH_LIBLDAP} ${LDAPSSH_LIBLBER})
endif()
