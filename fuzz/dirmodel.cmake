# Fuzz targets of the DN parser and the attribute conversions.
ldapssh_add_fuzzer(NAME fuzz_dn SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_dn.cpp LIBS dirmodel::dirmodel)
ldapssh_add_fuzzer(NAME fuzz_conversion SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_conversion.cpp LIBS dirmodel::dirmodel)
