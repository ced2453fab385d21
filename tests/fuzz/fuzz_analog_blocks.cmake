# Analog sample blocks from a probe: every header type with random lengths and random
# source slots through the three decoders.
pellow_fuzz(NAME fuzz_analog_blocks SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_analog_blocks.cpp
  LIBS pltool_analog pltool_stream)
