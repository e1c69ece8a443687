# Shared build settings: warnings, sanitizers, and test registration with labels.

add_library(ldapssh_warnings INTERFACE)
target_compile_options(ldapssh_warnings INTERFACE -Wall -Wextra -Wpedantic)

if(LDAPSSH_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ldapssh_add_test(NAME name LABEL unit|server|e2e SOURCES ... LIBS ...)
# Builds one gtest executable and registers it with CTest under the given label,
# so `ctest -L unit` runs without a directory server.
function(ldapssh_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main ldapssh_warnings)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL})
endfunction()
