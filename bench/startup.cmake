# The timer that bench/startup_bench.sh runs each client under.
add_executable(startup_timer ${CMAKE_CURRENT_LIST_DIR}/startup_timer.c)
target_link_libraries(startup_timer PRIVATE ldapssh_warnings)
