# bootscribe flash and download commands over fuzzed memory lists and argument words.
pellow_fuzz(NAME fuzz_bootscribe_flash_args SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_bootscribe_flash_args.cpp LIBS bootscribe_core)
