# HID report descriptors from a device: both hidraw descriptor walks.
pellow_fuzz(NAME fuzz_hid_report_descriptor SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_hid_report_descriptor.cpp
  LIBS pellowsrv pellow_common)
