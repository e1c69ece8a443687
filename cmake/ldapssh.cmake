# Shared build settings: warnings, sanitizers, and test registration with labels.

add_library(ldapssh_warnings INTERFACE)
target_compile_options(ldapssh_warnings INTERFACE -Wall -Wextra -Wpedantic)

if(LDAPSSH_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Seconds a test of each label may take before CTest kills it, so that a hang fails the
# run instead of stalling it. Well above what the tests need under the sanitizers, which
# run them up to twenty times slower (the slowest end-to-end test takes about three
# minutes there on a loaded machine).
set(LDAPSSH_TEST_TIMEOUT_unit 300)
set(LDAPSSH_TEST_TIMEOUT_server 600)
set(LDAPSSH_TEST_TIMEOUT_e2e 900)

# ldapssh_add_test(NAME name LABEL unit|server|e2e SOURCES ... LIBS ... [TIMEOUT seconds])
# Builds one gtest executable and registers it with CTest under the given label,
# so `ctest -L unit` runs without a directory server. Does nothing when the tests are
# not built (LDAPSSH_TESTS off): whatever else a caller does with the test target
# belongs inside if(LDAPSSH_TESTS).
function(ldapssh_add_test)
  if(NOT LDAPSSH_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT DEFINED LDAPSSH_TEST_TIMEOUT_${T_LABEL})
    message(FATAL_ERROR "test ${T_NAME}: unknown label '${T_LABEL}' (unit, server or e2e)")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT ${LDAPSSH_TEST_TIMEOUT_${T_LABEL}})
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main ldapssh_warnings)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()
