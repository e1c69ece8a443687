# velmora's key-owner discovery: unit tests of trails and classification, and end-to-end
# runs of `velmora generate` against a directory made for the walk.
if(TARGET velmora_lib)
  ldapssh_add_test(NAME velmora_key_owners_test LABEL unit
    SOURCES ${PROJECT_SOURCE_DIR}/src/bin/velmora/tests/key_owners_test.cpp
    LIBS velmora_lib)
endif()

if(TARGET velmora)
  ldapssh_add_test(NAME velmora_walk_e2e_test LABEL e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/walk_test.cpp
    LIBS testsupport::testsupport fmt::fmt)
  target_compile_definitions(velmora_walk_e2e_test PRIVATE
    VELMORA_PROGRAM="$<TARGET_FILE:velmora>"
    WALK_FIXTURE="${CMAKE_CURRENT_LIST_DIR}/walk.ldif")
  add_dependencies(velmora_walk_e2e_test velmora)
endif()
