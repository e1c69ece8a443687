# Cost of disabled and enabled log sites.
find_package(benchmark REQUIRED)
add_executable(logging_bench ${CMAKE_CURRENT_LIST_DIR}/logging_bench.cpp)
target_link_libraries(logging_bench PRIVATE logging::logging benchmark::benchmark ldapssh_warnings)
