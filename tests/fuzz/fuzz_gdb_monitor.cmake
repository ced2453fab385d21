pellow_fuzz(NAME fuzz_gdb_monitor
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_gdb_monitor.cpp
  LIBS dbgcore ${CMAKE_DL_LIBS})
