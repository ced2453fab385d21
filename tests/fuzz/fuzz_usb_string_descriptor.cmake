# USB string descriptors and locale names: the bulk layer's string decoding.
pellow_fuzz(NAME fuzz_usb_string_descriptor SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_usb_string_descriptor.cpp
  LIBS pellowsrv pellow_common)
