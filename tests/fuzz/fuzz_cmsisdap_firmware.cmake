# Host packets into the virtual CMSIS-DAP firmware (command parser and every command body).
pellow_fuzz(NAME fuzz_cmsisdap_firmware
  SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_cmsisdap_firmware.cpp
  LIBS simcmsisdap simtarget)
