# Tests of connect and ldap_search: the server-free steps of connect (unit) and the
# integration tests against the private slapd of tests/server (server).
ldapssh_add_test(NAME dirlink_connect_tls_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/connect_tls_test.cpp
  LIBS dirlink::dirlink)
target_include_directories(dirlink_connect_tls_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../src/lib)

# connect() reads the fixed path /etc/ldap/ldap.conf, so its tests run this probe under
# the program runner's private mount namespace.
add_executable(dirlink_connect_probe ${CMAKE_CURRENT_LIST_DIR}/connect_probe.cpp)
target_link_libraries(dirlink_connect_probe PRIVATE dirlink::dirlink asio_standalone ldapssh_warnings)

# The server tests need the support library, which tests/ defines after this directory.
function(dirlink_add_server_tests)
  set(tests_dir ${PROJECT_SOURCE_DIR}/dirlink/tests)
  if(TARGET testsupport::testsupport)
    foreach(name connect search)
      ldapssh_add_test(NAME dirlink_${name}_test LABEL server
        SOURCES ${tests_dir}/${name}_test.cpp
        LIBS dirlink::dirlink testsupport::testsupport asio_standalone)
    endforeach()
    # Runs itself in a private mount namespace, so it brings its own main.
    add_executable(dirlink_connect_trust_test ${tests_dir}/connect_trust_test.cpp)
    target_link_libraries(dirlink_connect_trust_test PRIVATE dirlink::dirlink testsupport::testsupport
      asio_standalone OpenSSL::SSL GTest::gtest ldapssh_warnings)
    target_include_directories(dirlink_connect_trust_test PRIVATE ${tests_dir}/../src/lib)
    add_test(NAME dirlink_connect_trust_test COMMAND dirlink_connect_trust_test)
    set_tests_properties(dirlink_connect_trust_test PROPERTIES LABELS server TIMEOUT 300)
    target_compile_definitions(dirlink_connect_test PRIVATE
      CONNECT_PROBE_PATH="$<TARGET_FILE:dirlink_connect_probe>")
    add_dependencies(dirlink_connect_test dirlink_connect_probe)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL dirlink_add_server_tests)
