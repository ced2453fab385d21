# CMSIS-DAP answers from a device: connect, block read, queue run, DAP_Info, version, SWO
# data and the JTAG chain scan over a stand-in transport.
pellow_fuzz(NAME fuzz_cmsisdap_responses SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_cmsisdap_responses.cpp
  LIBS pellowsrv pellow_common)
