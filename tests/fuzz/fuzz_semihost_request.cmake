# Target semihosting requests into the decoder, with a back end of random answers.
pellow_fuzz(NAME fuzz_semihost_request
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_semihost_request.cpp
  LIBS dbgcore ${CMAKE_DL_LIBS})
