# The error variants the programs share, with their texts.
add_library(common_error_variants STATIC ${CMAKE_CURRENT_LIST_DIR}/error_variants.cpp)
add_library(common::error_variants ALIAS common_error_variants)
target_include_directories(common_error_variants PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(common_error_variants PUBLIC dirlink::dirlink dirmodel::dirmodel fmt::fmt PRIVATE ldapssh_warnings)
