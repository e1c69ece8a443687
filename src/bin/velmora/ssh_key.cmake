# The OpenSSH public-key parser of velmora.
add_library(velmora_ssh_key STATIC ${CMAKE_CURRENT_LIST_DIR}/ssh_key.cpp)
target_include_directories(velmora_ssh_key PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_include_directories(velmora_ssh_key PRIVATE ${PROJECT_SOURCE_DIR}/ldapv3/include)
target_link_libraries(velmora_ssh_key PUBLIC fmt::fmt PRIVATE common::base64 OpenSSL::Crypto ldapssh_warnings)

ldapssh_add_test(NAME velmora_ssh_key_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ssh_key_test.cpp
  LIBS velmora_ssh_key testsupport::testsupport)
