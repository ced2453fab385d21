# Host command bytes into the bench's MPSSE emulator (decoder, shifts, pins, the board).
pellow_fuzz(NAME fuzz_mpsse_emulator
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_mpsse_emulator.cpp
  LIBS simd2xx simtarget)
