# Flash-driver descriptor parse, sector rules, lookups, range counting and layout text.
pellow_fuzz(NAME fuzz_flash_descriptor SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_flash_descriptor.cpp LIBS dbgcore)
