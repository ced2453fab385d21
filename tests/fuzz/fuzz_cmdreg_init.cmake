# Command-register images: Init on any identification and configuration register values.
pellow_fuzz(NAME fuzz_cmdreg_init SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_cmdreg_init.cpp LIBS drvrun)
if(TARGET fuzz_cmdreg_init AND TARGET flashdrv_cmdreg_images)
  add_dependencies(fuzz_cmdreg_init flashdrv_cmdreg_images)
endif()
