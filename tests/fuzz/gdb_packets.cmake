pellow_fuzz(NAME gdb_packets
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gdb_packets.cpp
  LIBS dbgcore ${CMAKE_DL_LIBS})
