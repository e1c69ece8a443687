# OpenSSH version numbers, shared by velmora and tarvish.
add_library(common_openssh_version STATIC ${CMAKE_CURRENT_LIST_DIR}/openssh_version.cpp)
add_library(common::openssh_version ALIAS common_openssh_version)
target_include_directories(common_openssh_version PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(common_openssh_version PUBLIC fmt::fmt PRIVATE ldapssh_warnings)

ldapssh_add_test(NAME common_openssh_version_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/openssh_version_test.cpp
  LIBS common::openssh_version)
