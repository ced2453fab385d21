# bootscribe script pieces, numbers, expressions and variables over a scripted line.
pellow_fuzz(NAME fuzz_bootscribe_script SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_bootscribe_script.cpp LIBS bootscribe_core)
