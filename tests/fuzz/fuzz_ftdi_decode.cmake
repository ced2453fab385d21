# Reply bytes of an FTDI-API probe against arbitrary read-back entries: the JTAG bit
# realignment and the entry decoder on both wires.
pellow_fuzz(NAME fuzz_ftdi_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ftdi_decode.cpp
  LIBS pellowsrv pellow_common ${CMAKE_DL_LIBS})
