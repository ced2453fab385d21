# CoreSight ROM-table walker over target memory made of fuzzer words.
pellow_fuzz(NAME fuzz_rom_walk SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_rom_walk.cpp LIBS pellow_common)
