# The search-and-convert pattern: header-only, on top of dirlink's search and dirmodel's
# DN parser and conversions.
add_library(common_search INTERFACE)
add_library(common::search ALIAS common_search)
target_include_directories(common_search INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(common_search INTERFACE dirlink::dirlink dirmodel::dirmodel)

# The test needs the test server's support library, which tests/ defines after this
# directory: register it once the whole tree has been read.
function(common_search_add_tests)
  if(TARGET testsupport::testsupport)
    ldapssh_add_test(NAME common_search_test LABEL server
      SOURCES ${PROJECT_SOURCE_DIR}/src/common/tests/search_test.cpp
      LIBS common::search testsupport::testsupport)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL common_search_add_tests)
