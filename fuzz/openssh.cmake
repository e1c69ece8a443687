# Fuzzers for the OpenSSH version parser and the public-key parser.
# The parsers are instrumented for coverage so the fuzzer can steer into them.
target_compile_options(common_openssh_version PRIVATE -fsanitize=fuzzer-no-link)
ldapssh_add_fuzzer(NAME fuzz_openssh_version SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_openssh_version.cpp
  LIBS common::openssh_version)
if(TARGET velmora_ssh_key)
  target_compile_options(velmora_ssh_key PRIVATE -fsanitize=fuzzer-no-link)
  ldapssh_add_fuzzer(NAME fuzz_ssh_key SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ssh_key.cpp LIBS velmora_ssh_key)
endif()
