# ELF image reader: Open and a full segment walk over mutated images.
pellow_fuzz(NAME fuzz_elf SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_elf.cpp LIBS dbgcore)
