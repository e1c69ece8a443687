# velmora's key-owner discovery: end-to-end runs of `velmora generate` against a
# directory made for the walk.
ldapssh_add_test(NAME velmora_walk_e2e_test LABEL e2e
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/walk_test.cpp
  LIBS testsupport::testsupport fmt::fmt)
target_compile_definitions(velmora_walk_e2e_test PRIVATE
  VELMORA_PROGRAM="$<TARGET_FILE:velmora>"
  WALK_FIXTURE="${CMAKE_CURRENT_LIST_DIR}/walk.ldif")
add_dependencies(velmora_walk_e2e_test velmora)
