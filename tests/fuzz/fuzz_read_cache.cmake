pellow_fuzz(NAME fuzz_read_cache
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_read_cache.cpp
  LIBS dbgcore ${CMAKE_DL_LIBS})
