# The program frame: process start, runtime, subscriber, exit statuses.
add_library(common_frame STATIC ${CMAKE_CURRENT_LIST_DIR}/frame.cpp)
add_library(common::frame ALIAS common_frame)
target_include_directories(common_frame PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(common_frame PUBLIC logging::logging ldapv3::ldapv3 asio_standalone
  PRIVATE ldapssh_warnings)

if(LDAPSSH_TESTS)
  # A small program on the frame, run by the tests as a user would run a program.
  add_executable(frame_probe ${PROJECT_SOURCE_DIR}/tests/frame/frame_probe.cpp)
  target_link_libraries(frame_probe PRIVATE common::frame ldapssh_warnings)
  ldapssh_add_test(NAME frame_test LABEL unit
    SOURCES ${PROJECT_SOURCE_DIR}/tests/frame/frame_test.cpp
    LIBS common::frame testsupport::testsupport)
  target_compile_definitions(frame_test PRIVATE FRAME_PROBE="$<TARGET_FILE:frame_probe>")
  add_dependencies(frame_test frame_probe)
endif()
