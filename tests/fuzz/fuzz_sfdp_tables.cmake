# flashdrv-sfdp-1 and flashdrv-sfdp-2: Init on any SFDP space, ID and start mode the flash
# may answer with.
pellow_fuzz(NAME fuzz_sfdp_tables SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_sfdp_tables.cpp LIBS drvrun)
if(TARGET fuzz_sfdp_tables AND TARGET flashdrv_sfdp_1)
  add_dependencies(fuzz_sfdp_tables flashdrv_sfdp_1 flashdrv_sfdp_2)
endif()
