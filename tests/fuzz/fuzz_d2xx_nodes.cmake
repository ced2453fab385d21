# Device-information node lists from a driver library, scanned through the recording
# stand-in library: node and record lists must never be written past.
pellow_fuzz(NAME fuzz_d2xx_nodes SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_d2xx_nodes.cpp
  LIBS pellowsrv pellow_common ${CMAKE_DL_LIBS})
