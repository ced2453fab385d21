pellow_fuzz(NAME fuzz_parse_args
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_parse_args.cpp
  LIBS dbgcore)
