# Flash-driver image loader: VendorFlashInit over arbitrary files.
pellow_fuzz(NAME fuzz_flash_image SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_flash_image.cpp LIBS dbgcore ${CMAKE_DL_LIBS})
