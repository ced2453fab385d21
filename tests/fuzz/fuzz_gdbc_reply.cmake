pellow_fuzz(NAME fuzz_gdbc_reply
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_gdbc_reply.cpp
  LIBS dbgscript_gdb dbgcore ${CMAKE_DL_LIBS})
