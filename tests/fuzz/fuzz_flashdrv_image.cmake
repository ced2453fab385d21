# Flash-driver image files: the runner's checks, then Init and a few commands on a bench
# board for every image that passes them.
pellow_fuzz(NAME fuzz_flashdrv_image SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_flashdrv_image.cpp LIBS drvrun)
