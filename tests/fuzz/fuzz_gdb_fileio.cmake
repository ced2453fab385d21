# GDB's "m", "M" and "F" packets while a File-I/O console read or write is outstanding.
pellow_fuzz(NAME fuzz_gdb_fileio
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_gdb_fileio.cpp
  LIBS dbgcore ${CMAKE_DL_LIBS})
