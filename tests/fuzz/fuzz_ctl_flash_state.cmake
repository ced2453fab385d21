# Quad-SPI and on-chip configuration-page images: Init, a program and Close on any flash
# ID and status answers (ctl-1) or configuration page and data block (ctl-2).
pellow_fuzz(NAME fuzz_ctl_flash_state SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ctl_flash_state.cpp LIBS drvrun)
if(TARGET fuzz_ctl_flash_state AND TARGET flashdrv_ctl12_images)
  add_dependencies(fuzz_ctl_flash_state flashdrv_ctl12_images)
endif()
