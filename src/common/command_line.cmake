# The command-line parser of velmora and tarvish.
add_library(common_command_line STATIC ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp)
add_library(common::command_line ALIAS common_command_line)
target_include_directories(common_command_line PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(common_command_line PUBLIC fmt::fmt PRIVATE ldapv3::ldapv3 ldapssh_warnings)
