# pltool's option scan: random argument vectors (options, "--", missing values, long word
# lists) through the scan alone, with no interpreter.
pellow_fuzz(NAME fuzz_pltool_options SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_pltool_options.cpp LIBS pltool_options)
