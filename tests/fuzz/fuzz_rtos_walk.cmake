pellow_fuzz(NAME fuzz_rtos_walk
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_rtos_walk.cpp
  LIBS dbgcore ${CMAKE_DL_LIBS})
