# Base64 encoding shared by the programs that print key blobs.
add_library(common_base64 STATIC ${CMAKE_CURRENT_LIST_DIR}/base64.cpp)
add_library(common::base64 ALIAS common_base64)
target_include_directories(common_base64 PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(common_base64 PRIVATE OpenSSL::Crypto ldapssh_warnings)

ldapssh_add_test(NAME common_base64_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/base64_test.cpp LIBS common::base64)
